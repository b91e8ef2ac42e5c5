// SPDX-License-Identifier: MIT
// The RTCP reading of receiver liveness: whether a compound packet from the network reports on
// our stream. Input: one byte choosing the form of the rest:
//   even: raw bytes, as they arrive;
//   odd:  a description of a well-formed compound packet, three bytes per packet (type, count,
//         words of opaque data where the type has room for them), which the harness lays out.
//
// Properties:
// - raw bytes: "has a report block" only when walking the packets from the start by their
//   length fields reaches a version-2 sender or receiver report whose count is not 0, within
//   the bytes (a report claimed from anything else would keep a dead receiver alive);
// - a well-formed compound packet: "has a report block" exactly when one of its packets is a
//   sender or receiver report with a count other than 0, wherever it stands;
// - raw bytes: a receiver estimate (REMB) is read only from a payload-specific feedback packet
//   of the application-layer kind whose feedback data starts with "REMB" and holds the 8 bytes
//   of the estimate, found by walking the packets, and its value is exactly the last such
//   packet's mantissa shifted by its exponent (saturated), as an independent walk computes it.
#include "check.hpp"
#include "common/gst_ref.hpp"
#include "webrtc/receiver_reports.hpp"

#include <cstddef>
#include <cstdint>
#include <gst/gst.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using vv::fuzz::require;

constexpr std::uint8_t kSenderReport = 200, kReceiverReport = 201;

bool reports(std::uint8_t type) { return type == kSenderReport || type == kReceiverReport; }

bool has_block(const std::vector<std::uint8_t>& bytes) {
    auto buffer = vv::common::Ref<GstBuffer>::adopt(
        gst_buffer_new_memdup(bytes.empty() ? nullptr : bytes.data(), bytes.size()));
    return vv::webrtc::has_report_block(buffer.get());
}

bool walk_finds_report(const std::uint8_t* p, std::size_t size) {
    for (std::size_t at = 0; at + 4 <= size;) {
        const std::size_t length = 4 * (std::size_t{p[at + 2]} << 8 | p[at + 3]) + 4;
        if (p[at] >> 6 != 2 || at + length > size) return false;
        if (reports(p[at + 1]) && (p[at] & 0x1F) != 0) return true;
        at += length;
    }
    return false;
}

// The last REMB estimate found walking well-formed packets (type 206, FMT 15, "REMB" at the
// start of the feedback data, after the two SSRCs), or nothing.
std::optional<std::uint64_t> walk_finds_remb(const std::uint8_t* p, std::size_t size) {
    std::optional<std::uint64_t> found;
    for (std::size_t at = 0; at + 4 <= size;) {
        const std::size_t length = 4 * (std::size_t{p[at + 2]} << 8 | p[at + 3]) + 4;
        if (p[at] >> 6 != 2 || at + length > size) break;
        const std::uint8_t* fci = p + at + 12;
        if (p[at + 1] == 206 && (p[at] & 0x1F) == 15 && length >= 20 && fci[0] == 'R' &&
            fci[1] == 'E' && fci[2] == 'M' && fci[3] == 'B') {
            const unsigned exponent = fci[5] >> 2;
            const std::uint64_t mantissa =
                (std::uint64_t{fci[5] & 3u} << 16) | (fci[6] << 8) | fci[7];
            const bool overflows = exponent > 46 && (mantissa >> (64 - exponent)) != 0;
            found = overflows ? UINT64_MAX : mantissa << exponent;
        }
        at += length;
    }
    return found;
}

std::optional<std::uint64_t> remb(const std::vector<std::uint8_t>& bytes) {
    auto buffer = vv::common::Ref<GstBuffer>::adopt(
        gst_buffer_new_memdup(bytes.empty() ? nullptr : bytes.data(), bytes.size()));
    return vv::webrtc::remb_bitrate(buffer.get());
}

// Packet bodies as each type lays them out: SSRC, sender info for a sender report and 24 bytes
// per report block; 8 bytes per SDES chunk (SSRC, end of items); 4 per BYE source; SSRC and
// name for APP; both SSRCs for feedback; SSRC for XR; then whole words of opaque data where
// the type allows more.
void lay_out(const std::uint8_t* d, std::size_t n, std::vector<std::uint8_t>& out, bool& any) {
    static constexpr std::uint8_t kTypes[] = {200, 201, 202, 203, 204, 205, 206, 207};
    for (std::size_t i = 0; i + 3 <= n; i += 3) {
        const std::uint8_t type = kTypes[d[i] % std::size(kTypes)];
        const std::uint8_t count = d[i + 1] & 0x1F;
        const std::size_t extra = 4 * (d[i + 2] % 8u);
        std::size_t body = 0;
        switch (type) {
        case kSenderReport: body = 24 + 24u * count; break;
        case kReceiverReport: body = 4 + 24u * count; break;
        case 202: body = 8u * count; break;
        case 203: body = 4u * count; break;
        case 204: body = 8 + extra; break;
        case 205:
        case 206: body = 8 + extra; break;
        default: body = 4 + extra; break;
        }
        any = any || (reports(type) && count > 0);
        const std::size_t words = body / 4;
        out.push_back(static_cast<std::uint8_t>(0x80 | count));
        out.push_back(type);
        out.push_back(static_cast<std::uint8_t>(words >> 8));
        out.push_back(static_cast<std::uint8_t>(words));
        // Zeros end an SDES chunk's items; the other bodies' contents do not matter.
        for (std::size_t k = 0; k < body; ++k)
            out.push_back(type == 202 ? std::uint8_t{0} : static_cast<std::uint8_t>(k + i));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gst_init(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        const std::vector<std::uint8_t> bytes(data + 1, data + size);
        if (has_block(bytes))
            require(walk_finds_report(data + 1, size - 1),
                    "a report block is claimed only from a report that is there");
        if (auto estimate = remb(bytes))
            require(walk_finds_remb(data + 1, size - 1) == estimate,
                    "a receiver estimate is read only from a REMB that is there, exactly");
        return 0;
    }
    std::vector<std::uint8_t> compound;
    bool any = false;
    lay_out(data + 1, size - 1, compound, any);
    if (compound.empty()) return 0;
    require(has_block(compound) == any,
            "a well-formed compound has a report block exactly when one of its reports does");
    return 0;
}
