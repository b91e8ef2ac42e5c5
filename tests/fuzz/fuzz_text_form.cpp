// SPDX-License-Identifier: MIT
// The quoted text form that log lines and the startup summary show for user texts (paths, URLs,
// formats) and for texts from peers (an RTSP server's encoding name). Input: the text.
//
// Properties, for any bytes:
// - the result is one quoted string: it starts and ends with '"', and inside it every '"' and
//   '\' belongs to an escape and no control byte (below 0x20, or 0x7F) appears, so a text can
//   neither end the quotes early nor break the log line;
// and for well-formed UTF-8 (what Python hands over):
// - undoing the escapes gives the text back, and the result is well-formed UTF-8 as well.
#include "args/text_form.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The text between the quotes with its escapes undone; nullopt when it is not one well-formed
// quoted string (a bare quote or control byte, an unknown or unfinished escape).
std::optional<std::string> unquote(std::string_view q) {
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
    q = q.substr(1, q.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < q.size(); ++i) {
        const auto c = static_cast<unsigned char>(q[i]);
        if (c < 0x20 || c == 0x7F || c == '"') return std::nullopt;
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (++i == q.size()) return std::nullopt;
        switch (q[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'u': {
            const auto close = q.find('}', i);
            if (i + 1 >= q.size() || q[i + 1] != '{' || close == std::string_view::npos ||
                close == i + 2 || close - i - 2 > 6)
                return std::nullopt;
            char32_t cp = 0;
            for (std::size_t k = i + 2; k < close; ++k) {
                const char h = q[k];
                const int digit = h >= '0' && h <= '9'   ? h - '0'
                                  : h >= 'a' && h <= 'f' ? h - 'a' + 10
                                                         : -1;
                if (digit < 0) return std::nullopt;
                cp = cp * 16 + static_cast<char32_t>(digit);
            }
            append_utf8(out, cp);
            i = close;
            break;
        }
        default: return std::nullopt;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vv::fuzz::as_text(data, size);
    const std::string q = vv::args::quoted(text);
    const auto back = unquote(q);
    require(back.has_value(), "one quoted string: no bare quote, backslash or control byte",
            "'" + printable(text) + "' gave '" + printable(q) + "'");
    if (vv::fuzz::is_valid_utf8(text)) {
        require(*back == text, "unescaping gives the text back",
                "'" + printable(text) + "' gave '" + printable(q) + "'");
        require(vv::fuzz::is_valid_utf8(q), "well-formed UTF-8 stays well-formed", printable(q));
    }
    return 0;
}
