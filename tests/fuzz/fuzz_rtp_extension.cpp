// SPDX-License-Identifier: MIT
// The capture-time RTP header extension (one-byte header form, element ID 1, 8 bytes): its
// encoding, and the reader probe that takes it from RTP packets off the network. Input: one
// byte choosing the form of the rest:
//   0: 8 bytes: a time in ns, and the same bytes as an extension payload;
//   1: a description of a well-formed RTP packet (CSRC count, flags, extension elements),
//      which the harness lays out;
//   2: raw bytes, as a packet arrives.
// Packets are pushed through the reader probe on a pad of a real element, as in a pipeline.
//
// Properties:
// - encode then decode gives the time back within 1 ns (never later), the seconds counted
//   modulo 2^32 as the wire field wraps; decode then encode keeps the seconds and moves the
//   fraction by at most 5 units (one ns is 4.3 units);
// - a well-formed packet is read exactly as its layout says: the value of the first element
//   with ID 1 (before any ID 15, which ends the list) when that element has 8 bytes or more,
//   else the wall clock at the time of reading;
// - any bytes: a value other than the wall clock is only read from an ID 1 element of at
//   least 8 bytes that a walk of the packet's header and extension finds; the input guard's
//   extension walk reads within the bytes and finds an extension wherever the X bit is set.
#include "check.hpp"
#include "common/clock.hpp"
#include "common/gst_ref.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"
#include "pipeline/timestamps/sender_time.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <gst/gst.h>
#include <optional>
#include <string>
#include <vector>

namespace {

using vv::common::Ref;
using vv::fuzz::require;
using vv::pipeline::decode_capture_time;
using vv::pipeline::encode_capture_time;

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;
constexpr std::uint64_t kWrap = (std::uint64_t{1} << 32) * kNsPerSecond; // the seconds wrap

// The reader sits on an identity element's source pad; a bare sink pad behind it keeps the
// capture time of the last buffer that arrived.
struct Reader {
    Ref<GstElement> element;
    Ref<GstPad> src;
    Ref<GstPad> sink;
    std::optional<std::uint64_t> seen;
};
Reader* g_reader = nullptr;

GstFlowReturn on_chain(GstPad*, GstObject*, GstBuffer* buffer) {
    g_reader->seen = vv::pipeline::reference_timestamp(buffer);
    gst_buffer_unref(buffer);
    return GST_FLOW_OK;
}

struct Read {
    std::uint64_t value, before, after;
    bool is_wall_clock() const { return value >= before && value <= after; }
};

Read read_packet(const std::vector<std::uint8_t>& bytes) {
    g_reader->seen.reset();
    GstBuffer* buffer = gst_buffer_new_memdup(bytes.empty() ? nullptr : bytes.data(), bytes.size());
    const auto before = vv::common::wall_clock_ns();
    // transfer full: the pad takes the buffer
    const GstFlowReturn flow = gst_pad_push(g_reader->src.get(), buffer);
    const auto after = vv::common::wall_clock_ns();
    require(flow == GST_FLOW_OK && g_reader->seen.has_value(),
            "every packet passes the reader with a capture time");
    return {*g_reader->seen, before, after};
}

// Independent walk per the header layout: 12 bytes, the CSRCs, then with X set the extension
// header (profile 0xBEDE for one-byte elements, length in words) and its elements: a 0 byte
// is padding, ID 15 ends the list, else ID and length-1 in one byte followed by the data.
std::optional<std::uint64_t> walk(const std::uint8_t* p, std::size_t size) {
    if (size < 12 || p[0] >> 6 != 2 || !(p[0] & 0x10)) return std::nullopt;
    std::size_t at = 12 + 4 * std::size_t{p[0] & 0x0Fu};
    if (at + 4 > size || p[at] != 0xBE || p[at + 1] != 0xDE) return std::nullopt;
    const std::size_t end = at + 4 + 4 * (std::size_t{p[at + 2]} << 8 | p[at + 3]);
    if (end > size) return std::nullopt;
    for (at += 4; at < end;) {
        const unsigned id = p[at] >> 4, len = (p[at] & 0x0Fu) + 1;
        if (id == 0) {
            ++at;
            continue;
        }
        if (id == 15 || at + 1 + len > end) return std::nullopt;
        if (id == vv::pipeline::kCaptureTimeExtensionId)
            return len >= 8 ? std::optional(decode_capture_time(p + at + 1)) : std::nullopt;
        at += 1 + len;
    }
    return std::nullopt;
}

// Lays out a well-formed packet from the description: byte 0 is the CSRC count (low 4 bits),
// the extension flag (0x10), the padding flag (0x20) and the two-byte profile (0x40); every
// further byte is one element: ID in the high half, length-1 in the low half (ID 0 a padding
// byte, ID 15 the end, followed by a little payload). Element data counts up from the byte.
std::vector<std::uint8_t> lay_out(const std::uint8_t* d, std::size_t n,
                                  std::optional<std::uint64_t>& expected) {
    expected.reset();
    const std::uint8_t flags = n > 0 ? d[0] : 0;
    const bool extension = flags & 0x10, padding = flags & 0x20, two_byte = flags & 0x40;
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) |
                                                               (extension ? 0x10 : 0) |
                                                               (flags & 0x0F)),
                                     96,
                                     0x12,
                                     0x34,
                                     0,
                                     0,
                                     0x10,
                                     0,
                                     0xCA,
                                     0xFE,
                                     0xBA,
                                     0xBE};
    for (unsigned i = 0; i < (flags & 0x0Fu); ++i) out.insert(out.end(), {1, 2, 3, 4});
    if (extension) {
        const std::size_t header = out.size();
        out.insert(out.end(), {two_byte ? std::uint8_t{0x10} : std::uint8_t{0xBE},
                               two_byte ? std::uint8_t{0x00} : std::uint8_t{0xDE}, 0, 0});
        bool ended = false, found = false;
        for (std::size_t i = 1; i < n && !ended; ++i) {
            const unsigned id = d[i] >> 4, len = (d[i] & 0x0Fu) + 1;
            if (id == 0) {
                out.push_back(0);
                continue;
            }
            out.push_back(d[i]);
            if (id == 15) {
                ended = true;
                break;
            }
            const std::size_t data = out.size();
            for (unsigned k = 0; k < len; ++k) out.push_back(static_cast<std::uint8_t>(d[i] + k));
            if (id == vv::pipeline::kCaptureTimeExtensionId && !found && !two_byte) {
                found = true;
                if (len >= 8) expected = decode_capture_time(out.data() + data);
            }
        }
        while ((out.size() - header) % 4 != 0) out.push_back(0);
        const std::size_t words = (out.size() - header - 4) / 4;
        out[header + 2] = static_cast<std::uint8_t>(words >> 8);
        out[header + 3] = static_cast<std::uint8_t>(words);
    }
    out.insert(out.end(), {0xAA, 0xBB, 0xCC});
    if (padding) out.insert(out.end(), {0, 0, 3});
    return out;
}

void check_round_trip(const std::uint8_t* d) {
    std::uint64_t ns = 0;
    for (int i = 0; i < 8; ++i) ns = ns << 8 | d[i];
    const auto wrapped = ns % kWrap;
    const auto back = decode_capture_time(encode_capture_time(ns).data());
    require(back <= wrapped && wrapped - back <= 1, "encode then decode within 1 ns",
            std::to_string(ns) + " gave " + std::to_string(back));

    const auto bytes = encode_capture_time(decode_capture_time(d));
    require(std::memcmp(bytes.data(), d, 4) == 0, "decode then encode keeps the seconds");
    const auto fraction = [](const std::uint8_t* p) {
        return std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 |
               p[7];
    };
    require(fraction(bytes.data()) <= fraction(d) && fraction(d) - fraction(bytes.data()) <= 5,
            "decode then encode moves the fraction by at most 5 units");
}

} // namespace

// A fresh reader for every input: the reader interpolates from the stamps it saw before, and
// each input must be read on its own.
void reset_reader() {
    if (g_reader) {
        gst_pad_unlink(g_reader->src.get(), g_reader->sink.get());
        gst_pad_set_active(g_reader->sink.get(), FALSE);
        gst_pad_set_active(g_reader->src.get(), FALSE);
        delete g_reader;
    }
    g_reader = new Reader;
    g_reader->element = Ref<GstElement>::sink(gst_element_factory_make("identity", nullptr));
    if (!g_reader->element) std::abort();
    auto reader_src =
        Ref<GstPad>::adopt(gst_element_get_static_pad(g_reader->element.get(), "src"));
    vv::pipeline::add_sender_time_reader(reader_src.get());
    g_reader->src = Ref<GstPad>::adopt(gst_element_get_static_pad(g_reader->element.get(), "src"));
    g_reader->sink = Ref<GstPad>::sink(gst_pad_new("sink", GST_PAD_SINK));
    gst_pad_set_chain_function(g_reader->sink.get(), on_chain);
    if (!gst_pad_set_active(g_reader->sink.get(), TRUE) ||
        !gst_pad_set_active(g_reader->src.get(), TRUE) ||
        gst_pad_link(g_reader->src.get(), g_reader->sink.get()) != GST_PAD_LINK_OK)
        std::abort();
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gst_init(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    reset_reader();
    const std::uint8_t* rest = data + 1;
    const std::size_t n = size - 1;
    switch (data[0] % 3) {
    case 0:
        if (n >= 8) check_round_trip(rest);
        break;
    case 1: {
        std::optional<std::uint64_t> expected;
        const auto packet = lay_out(rest, n, expected);
        const Read r = read_packet(packet);
        if (expected)
            require(r.value == *expected, "a well-formed packet's capture time is read",
                    std::to_string(r.value) + " vs " + std::to_string(*expected));
        else
            require(r.is_wall_clock(), "a packet without a capture time gets the wall clock");
        break;
    }
    default: {
        // The input guard's walk stays within the bytes (the sanitizers watch) and says None
        // exactly for what is not an RTP packet with its X bit set.
        const bool extension = n >= 12 && (rest[0] >> 6) == 2 && (rest[0] & 0x10) != 0;
        const auto shape = vv::pipeline::rtp_extension_shape({rest, n});
        require((shape == vv::pipeline::RtpExtensionShape::None) == !extension,
                "the guard walks every RTP packet with an extension");
        const Read r = read_packet(std::vector<std::uint8_t>(rest, rest + n));
        if (!r.is_wall_clock())
            require(walk(rest, n) == r.value, "a capture time is read only where it is");
        break;
    }
    }
    return 0;
}
