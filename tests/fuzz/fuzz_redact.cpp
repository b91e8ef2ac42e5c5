// SPDX-License-Identifier: MIT
// Token redaction on any text and token. Input: one byte giving the token's length (0..31; 0xFF
// for no token at all), the token, then the text.
//
// Properties:
// - it ends (libFuzzer's -timeout turns an endless loop into a failure);
// - no token, or an empty one, leaves the text as it is;
// - the result equals an obviously correct reference: scan the text left to right, put the
//   marker where the token starts and skip it, else copy one byte. That is the contract (every
//   occurrence in the original text, found left to right without overlap; nothing searched
//   again in what was inserted);
// - when the token shares no byte with "[redacted]", no token is left in the result. Only then:
//   an occurrence in the result that touched a marker would need one of the marker's bytes, so
//   it would lie in text copied between two matches, where the left-to-right search found none.
//   A token such as "d]" or "a" shows up again in the marker itself, and no redaction can help it.
#include "check.hpp"
#include "webrtc/redact.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;

std::string reference_redact(std::string_view text, std::string_view token) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.substr(i, token.size()) == token) {
            out += vv::webrtc::kRedacted;
            i += token.size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

bool shares_byte_with_marker(std::string_view token) {
    return token.find_first_of(vv::webrtc::kRedacted) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto input = vv::fuzz::as_text(data + 1, size - 1);
    if (data[0] == 0xFF) {
        require(vv::webrtc::redact(input, std::nullopt) == input, "no token changes nothing");
        return 0;
    }
    const std::size_t token_size = std::min<std::size_t>(data[0] & 0x1F, input.size());
    const std::string token(input.substr(0, token_size));
    const auto text = input.substr(token_size);

    const std::string out = vv::webrtc::redact(text, token);
    if (token.empty()) {
        require(out == text, "an empty token changes nothing");
        return 0;
    }
    require(out == reference_redact(text, token), "redact equals the left-to-right reference",
            "token '" + printable(token) + "' text '" + printable(text) + "' got '" +
                printable(out) + "'");
    if (!shares_byte_with_marker(token))
        require(out.find(token) == std::string::npos, "no token is left",
                "token '" + printable(token) + "' got '" + printable(out) + "'");
    return 0;
}
