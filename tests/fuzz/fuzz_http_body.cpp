// SPDX-License-Identifier: MIT
// Reply bodies of the WHIP client: the size cap, and the body turned into text in its declared
// character set. Input: a charset name up to the first "\n", then the raw body. The same body
// bytes, read three at a time, are also the sizes (0 to 2 MiB) of a series of chunks that
// libcurl could deliver.
//
// Properties:
// - valid_utf8 always returns well-formed UTF-8 (checked by an independent validator), and
//   returns well-formed input unchanged;
// - a body in ISO-8859-1 becomes well-formed UTF-8 that reads back, code point by code point,
//   as the original bytes; a body in UTF-8, or with no charset, reads as valid_utf8 reads it;
// - the cap: a chunk is taken exactly when the body stays within kMaxBodyBytes (1 MiB, both
//   ends of that boundary reachable), the kept body is exactly the chunks taken, in order, and a
//   refused chunk changes nothing.
#include "check.hpp"
#include "webrtc/body_limit.hpp"
#include "webrtc/http_client.hpp"
#include "webrtc/http_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using vv::fuzz::is_valid_utf8;
using vv::fuzz::printable;
using vv::fuzz::require;

// Well-formed UTF-8 whose code points are all below 256, as the bytes they stand for.
std::optional<std::string> latin1_bytes(std::string_view utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if ((b == 0xC2 || b == 0xC3) && i + 1 < utf8.size()) {
            const auto c = static_cast<unsigned char>(utf8[++i]);
            out.push_back(static_cast<char>(((b & 0x03) << 6) | (c & 0x3F)));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

void check_text(std::string_view charset, std::string_view body) {
    const std::string fixed = vv::webrtc::valid_utf8(body);
    require(is_valid_utf8(fixed), "valid_utf8 gives well-formed UTF-8", printable(body));
    if (is_valid_utf8(body)) require(fixed == body, "well-formed UTF-8 is kept as it is");

    const std::string latin = vv::webrtc::decode_body(body, "iso-8859-1");
    require(is_valid_utf8(latin), "ISO-8859-1 becomes well-formed UTF-8");
    require(latin1_bytes(latin) == std::string(body), "ISO-8859-1 text reads back as its bytes",
            printable(body));
    require(vv::webrtc::decode_body(body, "utf-8") == fixed, "a UTF-8 body reads as valid_utf8");
    require(vv::webrtc::decode_body(body, "") == fixed, "no charset reads as UTF-8");
    require(is_valid_utf8(vv::webrtc::decode_body(body, charset)),
            "any declared charset gives well-formed UTF-8", printable(charset));
}

// Chunk contents come from one buffer whose bytes differ from their neighbours, so a chunk
// out of place shows at its ends. Made once: 2 MiB strings per input would slow the fuzzer.
const std::string& chunk_source() {
    static const std::string source = [] {
        std::string s(0x200000 + 8, '\0');
        for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
        return s;
    }();
    return source;
}

void check_cap(std::string_view sizes) {
    constexpr std::size_t kLimit = vv::webrtc::kMaxBodyBytes;
    std::string body;
    std::size_t taken = 0;
    for (std::size_t i = 0; i + 3 <= sizes.size(); i += 3) {
        const auto b = [&](std::size_t k) { return static_cast<unsigned char>(sizes[i + k]); };
        const std::size_t n = ((std::size_t{b(0)} << 16) | (b(1) << 8) | b(2)) & 0x1FFFFF;
        const std::string_view chunk = std::string_view(chunk_source()).substr(i % 8, n);
        const bool fits = taken + n <= kLimit;
        const bool kept = vv::webrtc::append_within(body, chunk, kLimit);
        require(kept == fits, "a chunk is taken exactly when the body stays within the cap",
                std::to_string(taken) + " + " + std::to_string(n));
        require(body.size() == taken + (kept ? n : 0), "the body is the chunks taken");
        if (!kept) break; // libcurl aborts the transfer here
        require(n == 0 || (body[taken] == chunk.front() && body.back() == chunk.back()),
                "a chunk is appended at the end, in order");
        taken += n;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vv::fuzz::as_text(data, size);
    const auto nl = input.find('\n');
    const auto charset = nl == std::string_view::npos ? std::string_view() : input.substr(0, nl);
    const auto body = nl == std::string_view::npos ? input : input.substr(nl + 1);
    check_text(charset, body);
    check_cap(body);
    return 0;
}
