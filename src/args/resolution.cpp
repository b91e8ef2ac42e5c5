// SPDX-License-Identifier: MIT
// Resolution parser: "WIDTHxHEIGHT" with Unicode white space trimmed.
#include "args/resolution.hpp"

#include <cstdint>
#include <optional>

namespace vv::args {

namespace {

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at s[i]; returns the code point and its length.
// Invalid bytes decode as themselves (never white space), so nothing is trimmed past them; so do
// overlong forms and surrogates, which would otherwise pass for a space ("\xC0\xA0").
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= s.size()) return -1;
        auto b = static_cast<unsigned char>(s[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // The smallest code point each length may encode.
    auto well_formed = [](char32_t c, std::size_t len) -> std::pair<char32_t, std::size_t> {
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0xFFFD, 1};
        return {c, len};
    };
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        int c1 = cont(1);
        if (c1 >= 0) return well_formed(static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2);
    } else if ((b0 & 0xF0) == 0xE0) {
        int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0)
            return well_formed(static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3);
    } else if ((b0 & 0xF8) == 0xF0) {
        int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0)
            return well_formed(
                static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4);
    }
    return {0xFFFD, 1};
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!is_unicode_white_space(c)) break;
        begin += len;
    }
    // Walk forward to find where the trailing white space starts.
    std::size_t end = begin, i = begin;
    while (i < s.size()) {
        auto [c, len] = decode_at(s, i);
        i += len;
        if (!is_unicode_white_space(c)) end = i;
    }
    return s.substr(begin, end - begin);
}

} // namespace

std::optional<std::uint32_t> parse_u32(std::string_view t) {
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : t) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

common::Result<Resolution, std::string> parse_resolution(std::string_view s) {
    std::string quoted;
    quoted.reserve(s.size() + 2);
    quoted.append(1, '\'').append(s).append(1, '\'');
    auto t = trim(s);
    auto sep = t.find('x');
    if (sep == std::string_view::npos) sep = t.find('X');
    if (sep == std::string_view::npos)
        return common::err("Invalid resolution " + quoted +
                           ". Expected format WIDTHxHEIGHT (e.g., 1280x720).");
    auto w = parse_u32(t.substr(0, sep));
    if (!w) return common::err("Invalid width in resolution " + quoted);
    auto h = parse_u32(t.substr(sep + 1));
    if (!h) return common::err("Invalid height in resolution " + quoted);
    if (*w == 0 || *h == 0)
        return common::err("Invalid resolution " + quoted + ". Width and height must be positive.");
    return Resolution{*w, *h};
}

} // namespace vv::args
