// SPDX-License-Identifier: MIT
// The resolution text ("1280x720") and the 32-bit decimal under it. Input: the text as given.
//
// Properties:
// - parse_resolution accepts exactly what a reference grammar accepts, with the same numbers:
//   Unicode white space trimmed at both ends (decoded from well-formed UTF-8 only: a byte that
//   starts no well-formed sequence is itself, never white space), then [+]DIGITS, one 'x' or
//   'X', [+]DIGITS, both values from 1 to 2^32-1. Digits never contain x or X, so an accepted
//   text has exactly one separator;
// - every refusal quotes the input exactly as given;
// - an accepted size round-trips: its plain form "WxH" parses to the same size;
// - parse_u32 agrees with the decimal value of the text (one optional '+', digits only, at most
//   2^32-1), and reads back every value it prints.
#include "args/resolution.hpp"
#include "check.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the well-formed UTF-8 sequence at s[i], 0 when none starts there.
std::size_t well_formed_length(std::string_view s, std::size_t i) {
    for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len)
        if (vv::fuzz::is_valid_utf8(s.substr(i, len))) return len;
    return 0;
}

char32_t code_point(std::string_view seq) {
    const auto b0 = static_cast<unsigned char>(seq[0]);
    if (seq.size() == 1) return b0;
    char32_t c = b0 & (0x7F >> seq.size());
    for (std::size_t k = 1; k < seq.size(); ++k)
        c = (c << 6) | (static_cast<unsigned char>(seq[k]) & 0x3F);
    return c;
}

std::string_view reference_trim(std::string_view s) {
    struct Unit {
        std::size_t begin, end;
        bool space;
    };
    std::vector<Unit> units;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = well_formed_length(s, i);
        const bool space = len > 0 && is_white_space(code_point(s.substr(i, len)));
        const std::size_t next = i + (len > 0 ? len : 1);
        units.push_back({i, next, space});
        i = next;
    }
    std::size_t first = 0, last = units.size();
    while (first < last && units[first].space) ++first;
    while (last > first && units[last - 1].space) --last;
    if (first == last) return {};
    return s.substr(units[first].begin, units[last - 1].end - units[first].begin);
}

// [+]DIGITS with a value that fits 32 bits.
std::optional<std::uint32_t> reference_u32(std::string_view t) {
    if (!t.empty() && t[0] == '+') t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
    if (t.size() > 10 || (t.size() == 10 && t > "4294967295")) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : t) v = v * 10 + static_cast<std::uint32_t>(c - '0');
    return v;
}

std::optional<vv::args::Resolution> reference_resolution(std::string_view s) {
    const auto t = reference_trim(s);
    const auto sep = t.find_first_of("xX");
    if (sep == std::string_view::npos || t.find_first_of("xX", sep + 1) != std::string_view::npos)
        return std::nullopt;
    const auto w = reference_u32(t.substr(0, sep));
    const auto h = reference_u32(t.substr(sep + 1));
    if (!w || !h || *w == 0 || *h == 0) return std::nullopt;
    return vv::args::Resolution{*w, *h};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vv::fuzz::as_text(data, size);

    auto parsed = vv::args::parse_resolution(text);
    const auto expected = reference_resolution(text);
    require(static_cast<bool>(parsed) == expected.has_value(),
            "accepted exactly when the reference grammar accepts",
            "'" + printable(text) + "': " + (parsed ? "accepted" : parsed.error()));
    if (parsed) {
        const vv::args::Resolution size_read = *parsed;
        require(size_read == *expected, "the numbers of the reference grammar");
        const auto plain = std::to_string(size_read.width) + "x" + std::to_string(size_read.height);
        auto again = vv::args::parse_resolution(plain);
        require(again && *again == size_read, "an accepted size round-trips", plain);
    } else {
        const std::string quoted = "'" + std::string(text) + "'";
        require(parsed.error().find(quoted) != std::string::npos,
                "a refusal quotes the input exactly", printable(parsed.error()));
    }

    const auto number = vv::args::parse_u32(text);
    require(number == reference_u32(text), "parse_u32 reads the decimal value", printable(text));
    if (number)
        require(vv::args::parse_u32(std::to_string(*number)) == number,
                "parse_u32 reads back what it printed");
    return 0;
}
