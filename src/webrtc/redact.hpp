// SPDX-License-Identifier: MIT
// Keeps the bearer token out of every text a user sees: errors and log lines that may quote a
// server's reply. Pure function; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::webrtc {

inline constexpr const char* kRedacted = "[redacted]";

// `text` with every occurrence of `token` replaced by "[redacted]". Occurrences are found in the
// original text only: a token that also occurs inside "[redacted]" is not searched for again
// in what was just inserted. No token (or an empty one) leaves the text as it is.
std::string redact(std::string_view text, const std::optional<std::string>& token);

// `text` with every one of `secrets` (the token, TURN credentials) redacted in turn.
std::string redact(std::string_view text, const std::vector<std::string>& secrets);

} // namespace vv::webrtc
