// SPDX-License-Identifier: MIT
// Token redaction. Pure; any thread.
#include "webrtc/redact.hpp"

namespace vv::webrtc {

std::string redact(std::string_view text, const std::optional<std::string>& token) {
    if (!token || token->empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    // Copying forward, never rescanning the output, also makes the loop end for any token.
    for (auto pos = text.find(*token); pos != std::string_view::npos;
         pos = text.find(*token, from)) {
        out.append(text.substr(from, pos - from));
        out.append(kRedacted);
        from = pos + token->size();
    }
    out.append(text.substr(from));
    return out;
}

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const auto& secret : secrets) out = redact(out, std::optional<std::string>(secret));
    return out;
}

} // namespace vv::webrtc
