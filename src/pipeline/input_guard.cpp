// SPDX-License-Identifier: MIT
// Guards for outside input: the checks, and the pad probes that apply them on the guarded
// element's streaming thread. Why each rule exists is noted where the element would fail.
#include "pipeline/input_guard.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "pipeline/rtp_source_lock.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <gst/rtp/gstrtpbuffer.h>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vv::pipeline {

using common::Level;
using common::Ref;
using common::Target;

// --- RTP payloads ------------------------------------------------------------------------------

namespace {

bool h264_payload_usable(std::span<const std::uint8_t> payload) {
    switch (payload[0] & 0x1F) {
    case 0:
    case 30:
    case 31: return false; // undefined: rtph264depay warns once per packet
    case 26:
    case 27: return false; // MTAP16/24: rtph264depay ends the stream over them
    case 28:
    case 29: return payload.size() >= 2; // FU-A/B: the FU header byte is read unchecked
    default: return true;
    }
}

bool h265_payload_usable(std::span<const std::uint8_t> payload) {
    if (payload.size() < 2) return false; // the two-byte payload header is read unchecked
    switch ((payload[0] >> 1) & 0x3F) {
    case 50: return false;               // PACI: rtph265depay ends the stream over it
    case 49: return payload.size() >= 3; // FU: the FU header byte is read unchecked
    default: return true;
    }
}

} // namespace

bool rtp_payload_usable(std::span<const std::uint8_t> payload, args::Codec codec) {
    if (payload.empty()) return true; // the depayloaders skip empty packets themselves
    switch (codec) {
    case args::Codec::H264: return h264_payload_usable(payload);
    case args::Codec::H265: return h265_payload_usable(payload);
    case args::Codec::AV1: return true;
    }
    return true;
}

// --- RTP header extensions ---------------------------------------------------------------------

namespace {

constexpr std::size_t kRtpFixedHeader = 12;
constexpr std::uint8_t kRtpExtensionBit = 0x10;

std::uint32_t be16(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{d[at]} << 8) | std::uint32_t{d[at + 1]};
}

// Where the extension block starts and ends in a packet whose X bit is set; nullopt when the
// block cannot be where the header says.
struct ExtensionBlock {
    std::size_t begin; // the first element byte (after the 4-byte block header)
    std::size_t end;   // one past the block
    std::uint32_t profile;
};

std::optional<ExtensionBlock> extension_block(std::span<const std::uint8_t> packet) {
    const std::size_t at = kRtpFixedHeader + 4 * std::size_t{packet[0] & 0x0FU};
    if (packet.size() < at + 4) return std::nullopt;
    const std::size_t end = at + 4 + 4 * std::size_t{be16(packet, at + 2)};
    std::size_t usable = packet.size();
    if ((packet[0] & 0x20) != 0) { // padding: its count is the last byte
        const std::size_t pad = packet.back();
        if (pad == 0 || pad > usable - at - 4) return std::nullopt;
        usable -= pad;
    }
    if (end > usable) return std::nullopt;
    return ExtensionBlock{at + 4, end, be16(packet, at)};
}

bool elements_within(std::span<const std::uint8_t> block, bool two_byte) {
    for (std::size_t i = 0; i < block.size();) {
        const std::uint8_t first = block[i];
        if (first == 0) { // padding between elements, both forms
            ++i;
            continue;
        }
        std::size_t length = 0;
        if (two_byte) {
            if (i + 2 > block.size()) return false;
            length = block[i + 1];
            i += 2;
        } else {
            if ((first >> 4) == 15) return true; // reserved ID: the rest is not read
            length = std::size_t{first & 0x0FU} + 1;
            i += 1;
        }
        if (length > block.size() - i) return false;
        i += length;
    }
    return true;
}

} // namespace

RtpExtensionShape rtp_extension_shape(std::span<const std::uint8_t> packet) {
    using S = RtpExtensionShape;
    if (packet.size() < kRtpFixedHeader || (packet[0] >> 6) != 2 ||
        (packet[0] & kRtpExtensionBit) == 0)
        return S::None;
    const auto block = extension_block(packet);
    if (!block) return S::Malformed;
    const auto elements = packet.subspan(block->begin, block->end - block->begin);
    if (block->profile == 0xBEDE) return elements_within(elements, false) ? S::Sound : S::Malformed;
    if ((block->profile >> 4) == 0x100)
        return elements_within(elements, true) ? S::Sound : S::Malformed;
    return S::Sound;
}

// --- H.264/H.265 byte streams ------------------------------------------------------------------

namespace {

// What h264parse and h265parse need of one NAL unit so as not to end the stream: a clear
// forbidden bit and a whole header; end-of-sequence/stream units are exactly their header
// (the parsers take them as such and fail on whatever follows without a start code).
struct NalRules {
    std::size_t header;   // bytes of the NAL unit header
    std::size_t shortest; // shortest sound unit of an ordinary type
    std::uint8_t (*type)(std::uint8_t first);
    bool (*ends_sequence)(std::uint8_t type);
    bool (*extended_header)(std::uint8_t type); // H.264 types with a 3-byte header extension
};

constexpr NalRules kH264Rules{1, 2, [](std::uint8_t b) -> std::uint8_t { return b & 0x1F; },
                              [](std::uint8_t t) { return t == 10 || t == 11; },
                              [](std::uint8_t t) { return t == 14 || t == 20 || t == 21; }};
constexpr NalRules kH265Rules{2, 3, [](std::uint8_t b) -> std::uint8_t { return (b >> 1) & 0x3F; },
                              [](std::uint8_t t) { return t == 36 || t == 37; },
                              [](std::uint8_t) { return false; }};

constexpr std::array<std::uint8_t, 4> kStartCode = {0, 0, 0, 1};

// Offsets of every three-byte start code prefix (00 00 01).
std::vector<std::size_t> start_codes(std::span<const std::uint8_t> d) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i + 2 < d.size();) {
        if (d[i + 2] > 1) {
            i += 3; // no prefix can end at i + 2 or contain it
        } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            out.push_back(i);
            i += 3;
        } else {
            ++i;
        }
    }
    return out;
}

} // namespace

AnnexBCheck check_annexb(std::span<const std::uint8_t> data, args::Codec codec) {
    using V = AnnexBCheck::Verdict;
    if (codec == args::Codec::AV1) return {};
    const NalRules& rules = codec == args::Codec::H264 ? kH264Rules : kH265Rules;
    const auto codes = start_codes(data);
    if (codes.empty()) return {V::Drop, {}};

    bool changed = false;
    for (std::size_t i = 0; i < codes.front(); ++i) changed = changed || data[i] != 0;
    std::vector<std::span<const std::uint8_t>> sound;
    for (std::size_t k = 0; k < codes.size(); ++k) {
        const std::size_t begin = codes[k] + 3;
        std::size_t end = k + 1 < codes.size() ? codes[k + 1] : data.size();
        // Zeros before the next prefix belong to its four-byte form or are trailing zeros.
        if (k + 1 < codes.size())
            while (end > begin && data[end - 1] == 0) --end;
        auto nal = data.subspan(begin, end - begin);
        if (nal.size() < rules.header || (nal[0] & 0x80) != 0) {
            changed = true;
            continue;
        }
        const std::uint8_t type = rules.type(nal[0]);
        std::size_t shortest = rules.shortest;
        if (rules.ends_sequence(type)) {
            if (nal.size() > rules.header) {
                nal = nal.first(rules.header);
                changed = true;
            }
            shortest = rules.header;
        } else if (rules.extended_header(type)) {
            shortest = rules.header + 3;
        }
        if (nal.size() < shortest) {
            changed = true;
            continue;
        }
        sound.push_back(nal);
    }
    if (!changed) return {};
    if (sound.empty()) return {V::Drop, {}};
    AnnexBCheck out{V::Trim, {}};
    for (auto nal : sound) {
        out.sound.insert(out.sound.end(), kStartCode.begin(), kStartCode.end());
        out.sound.insert(out.sound.end(), nal.begin(), nal.end());
    }
    return out;
}

// --- PNG images --------------------------------------------------------------------------------

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
// libpng's default limits on either side; larger images are refused as errors.
constexpr std::uint32_t kPngMaxSide = 1'000'000;

constexpr std::array<std::uint32_t, 256> make_crc_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t c = 0xFFFFFFFFU;
    for (std::uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFU;
}

std::uint32_t be32(std::span<const std::uint8_t> d, std::size_t at) {
    return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) |
           (std::uint32_t{d[at + 2]} << 8) | std::uint32_t{d[at + 3]};
}

bool chunk_is(std::span<const std::uint8_t> type, const char* name) {
    for (std::size_t i = 0; i < 4; ++i)
        if (type[i] != static_cast<std::uint8_t>(name[i])) return false;
    return true;
}

// The header fields libpng checks before it reads anything else.
bool ihdr_valid(std::span<const std::uint8_t> h) {
    const std::uint32_t width = be32(h, 0), height = be32(h, 4);
    if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide) return false;
    const std::uint8_t depth = h[8], color = h[9];
    bool depth_ok = false;
    switch (color) {
    case 0: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16; break;
    case 3: depth_ok = depth == 1 || depth == 2 || depth == 4 || depth == 8; break;
    case 2:
    case 4:
    case 6: depth_ok = depth == 8 || depth == 16; break;
    default: return false;
    }
    return depth_ok && h[10] == 0 && h[11] == 0 && h[12] <= 1;
}

} // namespace

bool png_complete(std::span<const std::uint8_t> data) {
    if (data.size() < kPngSignature.size() ||
        !std::equal(kPngSignature.begin(), kPngSignature.end(), data.begin()))
        return false;
    bool palette = false, have_palette = false, have_data = false;
    for (std::size_t at = kPngSignature.size(), index = 0;; ++index) {
        if (data.size() - at < 12) return false; // length, type and CRC at least
        const std::uint32_t length = be32(data, at);
        if (length > 0x7FFFFFFFU || data.size() - at - 12 < length) return false;
        const auto type = data.subspan(at + 4, 4);
        const auto body = data.subspan(at + 8, length);
        if (crc32(data.subspan(at + 4, 4 + length)) != be32(data, at + 8 + length)) return false;
        at += 12 + length;
        if (index == 0) {
            if (!chunk_is(type, "IHDR") || length != 13 || !ihdr_valid(body)) return false;
            palette = body[9] == 3;
        } else if (chunk_is(type, "PLTE")) {
            have_palette = true;
        } else if (chunk_is(type, "IDAT")) {
            if (palette && !have_palette) return false; // libpng: "Missing PLTE before IDAT"
            have_data = true;
        } else if (chunk_is(type, "IEND")) {
            return have_data; // whatever follows is not read
        }
    }
}

// --- JPEG images -------------------------------------------------------------------------------

namespace {

// SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Precision, sides, 1 to 3 components with sampling factors 1..4: what jpegdec decodes.
bool frame_header_valid(std::span<const std::uint8_t> body) {
    if (body.size() < 6) return false;
    const std::uint32_t height = be16(body, 1), width = be16(body, 3);
    const std::size_t components = body[5];
    if (height == 0 || width == 0 || components < 1 || components > 3) return false;
    if (body.size() < 6 + 3 * components) return false;
    for (std::size_t c = 0; c < components; ++c) {
        const std::uint8_t h = body[6 + 3 * c + 1] >> 4, v = body[6 + 3 * c + 1] & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4) return false;
    }
    return true;
}

} // namespace

bool jpeg_complete(std::span<const std::uint8_t> data) {
    if (data.size() < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    bool have_frame = false;
    std::size_t at = 2;
    for (;;) {
        while (at < data.size() && data[at] == 0xFF && at + 1 < data.size() && data[at + 1] == 0xFF)
            ++at; // fill bytes
        if (data.size() - at < 4 || data[at] != 0xFF) return false;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length
            at += 2;
            continue;
        }
        if (marker == 0xD8 || marker == 0xD9) return false; // a second SOI; EOI before a scan
        const std::uint32_t length = be16(data, at + 2);
        if (length < 2 || data.size() - at - 2 < length) return false;
        const auto body = data.subspan(at + 4, length - 2);
        if (is_frame_header(marker)) {
            if (!frame_header_valid(body)) return false;
            have_frame = true;
        }
        at += 2 + length;
        if (marker == 0xDA) break; // the first scan: entropy-coded data follows
    }
    if (!have_frame) return false;
    // In entropy-coded data 0xFF is always followed by 0x00 or a marker; EOI appears only at
    // the end of the image. Whatever follows it is not read.
    for (std::size_t i = data.size() - 1; i > at; --i)
        if (data[i - 1] == 0xFF && data[i] == 0xD9) return true;
    return false;
}

// --- the probes --------------------------------------------------------------------------------

namespace {

constexpr std::int64_t kReportIntervalNs = 1'000'000'000;
constexpr std::int64_t kNeverReported = std::numeric_limits<std::int64_t>::min();

std::int64_t monotonic_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts the units a guard dropped and logs them at most once a second: hostile input can
// bring thousands a second. The next unit through a guard flushes the count.
class DropReport {
  public:
    DropReport(std::string element, const char* what) : element_(std::move(element)), what_(what) {}

    void dropped() {
        pending_.fetch_add(1);
        flush();
    }

    void flush() {
        if (pending_.load() == 0) return;
        const std::int64_t now = monotonic_ns();
        std::int64_t last = last_ns_.load();
        if (last != kNeverReported && now - last < kReportIntervalNs) return;
        if (!last_ns_.compare_exchange_strong(last, now)) return; // another thread reports
        if (const std::uint64_t n = pending_.exchange(0))
            VV_LOG(Target::Pipeline, Level::Warn, "[{}] dropped {} {}", element_, n, what_);
    }

  private:
    std::string element_;
    const char* what_;
    std::atomic<std::uint64_t> pending_{0};
    std::atomic<std::int64_t> last_ns_{kNeverReported};
};

// One buffer's fate: kept, dropped, or replaced by `replacement`.
struct Outcome {
    bool keep = true;
    Ref<GstBuffer> replacement;
};

using Check = std::function<Outcome(GstBuffer*)>;

struct Guard {
    Guard(Check c, std::string element, const char* what)
        : check(std::move(c)), report(std::move(element), what) {}
    Check check;
    DropReport report;
};

// Applies the check to one owned buffer: returns the buffer to pass on (the old one released
// when it is replaced) or nullptr when it is dropped (and released).
GstBuffer* apply(Guard& guard, GstBuffer* buffer) {
    Outcome o = guard.check(buffer);
    if (!o.keep) {
        guard.report.dropped();
        gst_buffer_unref(buffer);
        return nullptr;
    }
    guard.report.flush();
    if (!o.replacement) return buffer;
    gst_buffer_unref(buffer);
    return o.replacement.release(); // transfer full: into the list entry
}

GstPadProbeReturn on_data(GstPadProbeInfo* info, Guard& guard) {
    if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
        GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
        // The probe owns the data: a replacement takes its place, a drop is freed by the pad.
        Outcome o = guard.check(buffer);
        if (!o.keep) {
            guard.report.dropped();
            return GST_PAD_PROBE_DROP;
        }
        guard.report.flush();
        if (o.replacement) {
            gst_buffer_unref(buffer);
            GST_PAD_PROBE_INFO_DATA(info) = o.replacement.release(); // transfer full: to the pad
        }
        return GST_PAD_PROBE_OK;
    }
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = list;
    gst_buffer_list_foreach(
        list,
        [](GstBuffer** buffer, guint, gpointer data) noexcept -> gboolean {
            // The list is writable: the entry may be replaced or removed (set to NULL).
            try {
                *buffer = apply(*static_cast<Guard*>(data), *buffer);
            } catch (...) {
                // The check could not allocate: the buffer passes as it came.
            }
            return TRUE;
        },
        &guard);
    return gst_buffer_list_length(list) == 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

void install(GstElement* element, const char* what, Check check) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, "sink"));
    if (!pad) return;
    auto guard = std::make_shared<Guard>(std::move(check), GST_OBJECT_NAME(element), what);
    common::add_pad_probe(pad.get(), common::kBufferOrListProbe,
                          [guard](GstPadProbeInfo* info) { return on_data(info, *guard); });
}

// Runs `fn` on the buffer's bytes; a buffer that cannot be mapped is dropped.
template <class Fn> Outcome with_bytes(GstBuffer* buffer, Fn fn) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {false, {}};
    Outcome o = fn(std::span<const std::uint8_t>(map.data, map.size));
    gst_buffer_unmap(buffer, &map);
    return o;
}

} // namespace

namespace {

// The packet without its header extension: a new fixed header (CSRCs kept, X bit cleared) in
// front of the original payload and padding, which are shared, not copied.
Outcome strip_extension(GstBuffer* buffer) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {false, {}};
    const std::span<const std::uint8_t> packet(map.data, map.size);
    Outcome o{false, {}};
    if (rtp_extension_shape(packet) == RtpExtensionShape::Sound) {
        const auto block = extension_block(packet);
        const std::size_t fixed = kRtpFixedHeader + 4 * std::size_t{packet[0] & 0x0FU};
        auto stripped = Ref<GstBuffer>::adopt(gst_buffer_new_memdup(packet.data(), fixed));
        gst_buffer_memset(stripped.get(), 0,
                          static_cast<std::uint8_t>(packet[0] & ~kRtpExtensionBit), 1);
        gst_buffer_copy_into(stripped.get(), buffer, GST_BUFFER_COPY_METADATA, 0, -1);
        if (block->end < packet.size()) {
            // transfer full: gst_buffer_append takes both buffers and returns the joined one
            GstBuffer* rest = gst_buffer_copy_region(buffer, GST_BUFFER_COPY_MEMORY, block->end,
                                                     packet.size() - block->end);
            stripped = Ref<GstBuffer>::adopt(gst_buffer_append(stripped.release(), rest));
        }
        o = {true, std::move(stripped)};
    }
    gst_buffer_unmap(buffer, &map);
    return o;
}

} // namespace

void add_rtp_payload_guard(GstElement* depayloader, args::Codec codec) {
    // Since GStreamer 1.24 the depayloader base class, once it has seen one packet with a header
    // extension, keeps the header of every packet until the next output buffer, and asserts
    // (aborting the process) when the H.264 depayloader drops an interrupted fragment without
    // output. Nothing behind the guard reads extensions, so none reaches the depayloader, on
    // any version: one stray datagram with the X bit set must not be able to end the process.
    install(depayloader, "malformed RTP packet(s)", [codec](GstBuffer* buffer) -> Outcome {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return {false, {}};
        const auto* payload = static_cast<const std::uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        const bool usable = rtp_payload_usable(
            std::span<const std::uint8_t>(payload, gst_rtp_buffer_get_payload_len(&rtp)), codec);
        const bool extension = gst_rtp_buffer_get_extension(&rtp) != FALSE;
        gst_rtp_buffer_unmap(&rtp);
        if (!usable) return {false, {}};
        return extension ? strip_extension(buffer) : Outcome{};
    });
}

void add_rtp_source_guard(GstElement* element) {
    // Not RTP at all: the jitter buffer would post a warning for every one.
    install(element, "malformed RTP packet(s)", [](GstBuffer* buffer) -> Outcome {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return {false, {}};
        gst_rtp_buffer_unmap(&rtp);
        return {};
    });
    auto lock = std::make_shared<RtpSourceLock>();
    install(element, "RTP packet(s) of other senders", [lock](GstBuffer* buffer) -> Outcome {
        GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
        if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return {false, {}};
        const bool keep = lock->accept(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_seq(&rtp),
                                       monotonic_ns());
        gst_rtp_buffer_unmap(&rtp);
        return {keep, {}};
    });
}

void add_annexb_guard(GstElement* parser, args::Codec codec) {
    if (codec == args::Codec::AV1) return;
    // Only byte streams are framed by start codes; a depayloader may hand over length-prefixed
    // units instead. The caps event before the first buffer says which.
    auto byte_stream = std::make_shared<std::atomic<bool>>(false);
    if (auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(parser, "sink"))) {
        common::add_pad_probe(
            pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, [byte_stream](GstPadProbeInfo* info) {
                GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
                GstCaps* caps = nullptr;
                gst_event_parse_caps(event, &caps);
                const GstStructure* s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
                const char* format = s ? gst_structure_get_string(s, "stream-format") : nullptr;
                byte_stream->store(format && std::string_view(format) == "byte-stream");
                return GST_PAD_PROBE_OK;
            });
    }
    install(parser, "malformed access unit(s)", [codec, byte_stream](GstBuffer* buffer) -> Outcome {
        if (!byte_stream->load()) return {};
        AnnexBCheck c;
        Outcome o = with_bytes(buffer, [&](std::span<const std::uint8_t> bytes) {
            c = check_annexb(bytes, codec);
            return Outcome{c.verdict != AnnexBCheck::Verdict::Drop, {}};
        });
        if (!o.keep || c.verdict != AnnexBCheck::Verdict::Trim) return o;
        // Timestamps, flags and metas (the capture time among them) go with the trimmed copy.
        auto trimmed = Ref<GstBuffer>::adopt(gst_buffer_new_memdup(c.sound.data(), c.sound.size()));
        gst_buffer_copy_into(trimmed.get(), buffer, GST_BUFFER_COPY_METADATA, 0, -1);
        return {true, std::move(trimmed)};
    });
}

void add_jpeg_guard(GstElement* decoder) {
    install(decoder, "malformed JPEG image(s)", [](GstBuffer* buffer) {
        return with_bytes(buffer, [](std::span<const std::uint8_t> bytes) {
            return Outcome{jpeg_complete(bytes), {}};
        });
    });
}

void add_png_guard(GstElement* decoder) {
    install(decoder, "malformed PNG image(s)", [](GstBuffer* buffer) {
        return with_bytes(buffer, [](std::span<const std::uint8_t> bytes) {
            return Outcome{png_complete(bytes), {}};
        });
    });
}

// --- caps -------------------------------------------------------------------------------------

namespace {

bool side_plausible(const GstStructure* s, const char* field) {
    int v = 0;
    if (!gst_structure_has_field(s, field)) return true;
    return gst_structure_get_int(s, field, &v) && v >= 1 && v <= kMaxPictureSide;
}

bool rate_plausible(const GstStructure* s) {
    int num = 0, den = 0;
    if (!gst_structure_has_field(s, "framerate")) return true;
    return gst_structure_get_fraction(s, "framerate", &num, &den) && num >= 0 && den > 0;
}

} // namespace

bool caps_plausible(const GstCaps* caps) {
    for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
        const GstStructure* s = gst_caps_get_structure(caps, i);
        if (!side_plausible(s, "width") || !side_plausible(s, "height") || !rate_plausible(s))
            return false;
    }
    return true;
}

void add_caps_guard(GstElement* decoder) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(decoder, "sink"));
    if (!pad) return;
    auto report =
        std::make_shared<DropReport>(GST_OBJECT_NAME(decoder), "malformed implausible caps");
    common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                          [report](GstPadProbeInfo* info) {
                              GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
                              if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
                              GstCaps* caps = nullptr;
                              gst_event_parse_caps(event, &caps);
                              if (!caps || caps_plausible(caps)) return GST_PAD_PROBE_OK;
                              auto sane = Ref<GstCaps>::adopt(gst_caps_copy(caps));
                              for (guint i = 0; i < gst_caps_get_size(sane.get()); ++i) {
                                  GstStructure* s = gst_caps_get_structure(sane.get(), i);
                                  if (!side_plausible(s, "width") || !side_plausible(s, "height"))
                                      gst_structure_remove_fields(s, "width", "height", nullptr);
                                  if (!rate_plausible(s))
                                      gst_structure_remove_field(s, "framerate");
                              }
                              report->dropped();
                              // The probe owns the event: the sane copy takes its place.
                              gst_event_unref(event);
                              GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(sane.get());
                              return GST_PAD_PROBE_OK;
                          });
}

} // namespace vv::pipeline
