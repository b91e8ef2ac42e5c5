// SPDX-License-Identifier: MIT
// ASCII case and blank handling for protocol text (HTTP headers, URLs, SDP attributes), where
// only ASCII letters have a case and only SP, HT, CR and LF are blanks. Pure; any thread.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vv::common {

inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return out;
}

inline std::string ascii_upper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    return out;
}

// `s` without leading and trailing SP, HT, CR and LF.
inline std::string_view ascii_trim(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

} // namespace vv::common
