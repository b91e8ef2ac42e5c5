// SPDX-License-Identifier: MIT
// HTTP reply header and body reading for the WHIP client. Pure; any thread.
#include "webrtc/http_reply.hpp"

#include "common/ascii.hpp"

#include <cctype>

namespace vv::webrtc {

namespace {

using common::ascii_lower;
using common::ascii_trim;

// The charset parameter of a Content-Type value, lower case and unquoted: the parameter named
// exactly "charset" (not "xcharset"), among those after the media type.
std::string charset_of(std::string_view content_type) {
    // The whole value is lowered first, so "Charset=UTF-8" is found too and the returned name is
    // always lower case.
    const std::string lv = ascii_lower(content_type);
    std::string_view rest(lv);
    // Each pass drops everything up to and including the next ';', so the media type itself is
    // never read as a parameter. For example, "text/html; Charset=\"UTF-8\"" yields the parameter
    // charset="utf-8" and the result "utf-8".
    for (auto semi = rest.find(';'); semi != std::string_view::npos; semi = rest.find(';')) {
        rest.remove_prefix(semi + 1);
        std::string_view param = ascii_trim(rest.substr(0, rest.find(';')));
        const auto eq = param.find('=');
        // Parameters without '=' or with another name are skipped; the first charset parameter
        // wins.
        if (eq == std::string_view::npos || ascii_trim(param.substr(0, eq)) != "charset") continue;
        std::string_view cs = ascii_trim(param.substr(eq + 1));
        // Each quote is stripped on its own, so a value quoted on one side only still loses that
        // quote.
        if (!cs.empty() && cs.front() == '"') cs.remove_prefix(1);
        if (!cs.empty() && cs.back() == '"') cs.remove_suffix(1);
        return std::string(ascii_trim(cs));
    }
    // No charset gives "", which decode_body reads as UTF-8.
    return {};
}

bool is_latin1(std::string_view charset) {
    return charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
           charset == "iso8859-1";
}

} // namespace

long parse_status_line(std::string_view line) {
    if (line.rfind("HTTP/", 0) != 0) return 0;
    const auto sp = line.find(' ');
    // There must be at least three characters after the first space. For "HTTP/1.1 201 Created",
    // sp is 8, the digits "201" give 201, and line[12] is a space.
    if (sp == std::string_view::npos || line.size() < sp + 4) return 0;
    long v = 0;
    for (char c : line.substr(sp + 1, 3)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return 0;
        v = v * 10 + (c - '0');
    }
    // Exactly three digits: "2000" is no status.
    if (line.size() > sp + 4 && std::isdigit(static_cast<unsigned char>(line[sp + 4]))) return 0;
    return v;
}

void ReplyHeaders::feed(std::string_view line) {
    // A status line starts a new block, so every field from an earlier redirect or interim block
    // is cleared, including final_.
    if (line.rfind("HTTP/", 0) == 0) {
        // A new block: an earlier one was a redirect or an interim reply.
        status_ = parse_status_line(line);
        location_.clear();
        charset_.clear();
        links_.clear();
        etag_.clear();
        accepts_trickle_ = false;
        final_ = false;
        return;
    }
    // Trailers after the final reply's body (chunked encoding) change nothing about the reply.
    if (final_) return;
    // The blank line ends a block. A 1xx reply is never final, and neither is a block with status
    // 0. A 3xx with a Location is not final while following, but a 304 always is.
    if (ascii_trim(line).empty()) {
        const bool interim = status_ >= 100 && status_ < 200;
        const bool redirect =
            following_ && status_ >= 300 && status_ < 400 && !location_.empty() && status_ != 304;
        final_ = status_ != 0 && !interim && !redirect;
        return;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const auto name = ascii_lower(ascii_trim(line.substr(0, colon)));
    const auto value = ascii_trim(line.substr(colon + 1));
    if (name == "location")
        location_ = std::string(value);
    else if (name == "content-type")
        charset_ = charset_of(value);
    else if (name == "link")
        links_.emplace_back(value);
    else if (name == "etag")
        etag_ = std::string(value);
    else if (name == "accept-patch")
        accepts_trickle_ = accepts_trickle_ || names_trickle_fragment(value);
}

bool names_trickle_fragment(std::string_view accept_patch) {
    const std::string lower = ascii_lower(accept_patch);
    std::string_view rest(lower);
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // For example, "application/trickle-ice-sdpfrag; q=1, text/plain" matches on its first
        // item.
        item = ascii_trim(item.substr(0, item.find(';'))); // parameters do not matter
        if (item == "application/trickle-ice-sdpfrag") return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // The length comes from the lead byte: 110xxxxx gives 2, 1110xxxx gives 3 and 11110xxx
        // gives 4. A continuation byte or 0xF8 and above gives 0, which is invalid.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        // 0xC0 and 0xC1 could only encode ASCII in two bytes.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            // E0 below A0 is overlong; ED at A0 or above would encode a UTF-16 surrogate.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            // F0 below 90 is overlong; F4 at 90 or above, or any lead above F4, passes U+10FFFF.
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            // Only one byte is consumed, so scanning resumes at the next byte. For example,
            // "\xE2\x28" becomes U+FFFD followed by "(".
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

std::string decode_body(std::string_view raw, std::string_view charset) {
    if (!is_latin1(charset)) return valid_utf8(raw);
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Each Latin-1 byte is its code point, written as two UTF-8 bytes. For example, 0xE9
            // becomes C3 A9.
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

} // namespace vv::webrtc
