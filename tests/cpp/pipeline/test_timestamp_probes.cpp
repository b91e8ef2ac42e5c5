// SPDX-License-Identifier: MIT
// The capture-time probes on real pads: hand-made buffers and RTP packets are pushed through
// identity, rawvideoparse and timeoverlay from the test thread (and, where concurrency matters,
// from several threads); one test runs an encoder and payloader pipeline end to end.
#include "common/clock.hpp"
#include "common/gst_ref.hpp"
#include "log_recorder.hpp"
#include "pipeline/timestamps/ntp_epoch.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"
#include "pipeline/timestamps/sender_time.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vv::common {
// Tests for the capture-time probes, run on real GStreamer elements: each test installs probes on
// an element, starts it, pushes hand-made buffers or RTP packets, and checks the
// reference-timestamp metas and bytes that come out. PadHarness links a pad of its own to the
// element's sink pad and collects what the element's src pad pushes. A probe is installed first,
// then start() sends the opening events, then buffers are pushed and read back with take_output().
// Every test owns a CriticalGuard that fails it on any GLib warning. This specialization lets Ref
// own the GstBufferList that push_list builds, like the other mini objects.
template <> struct RefTraits<GstBufferList> : MiniObjectTraits<GstBufferList> {};
} // namespace vv::common

namespace vv::pipeline {
namespace {

using common::Ref;
using Bytes = std::vector<std::uint8_t>;

// The capture time, in nanoseconds, that most tests stamp on a buffer or write into an extension
// and then expect to find again.
constexpr std::uint64_t kT = 1'700'000'000'123'456'789ULL;
constexpr std::uint64_t kTBack = 1'700'000'000'123'456'788ULL; // kT after an extension trip
// Must match the logged text exactly: count_fallback_warnings compares whole strings, so any
// change to the probe's wording needs the same change here.
constexpr std::string_view kFallbackWarning =
    "send_frame called without timestamp_ns — falling back to wall clock. Pass timestamp_ns to "
    "send_frame for accurate timestamps.";

// ---- buffers and metas --------------------------------------------------------------------------

Ref<GstBuffer> buffer_of(const Bytes& bytes) {
    // An exact-size allocation, so AddressSanitizer sees any read past the end.
    if (bytes.empty()) return Ref<GstBuffer>::adopt(gst_buffer_new());
    // Non-empty input is copied into one memory block of exactly its size. Empty input takes the
    // branch above and gets a buffer with no memory at all, which the reader's "empty buffer" case
    // pushes.
    return Ref<GstBuffer>::adopt(gst_buffer_new_memdup(bytes.data(), bytes.size()));
}

// Four bytes of dummy content. The default PTS is GST_CLOCK_TIME_NONE, so a PTS-based probe sees
// an invalid PTS unless the caller passes one.
Ref<GstBuffer> plain_buffer(GstClockTime pts = GST_CLOCK_TIME_NONE) {
    auto buffer = buffer_of({1, 2, 3, 4});
    GST_BUFFER_PTS(buffer.get()) = pts;
    return buffer;
}

// The duration is always GST_CLOCK_TIME_NONE, matching the MetaView helpers below. A failed
// ASSERT_TRUE only returns from this helper, and the calling test goes on without the meta.
void add_meta(GstBuffer* buffer, const char* caps_text, std::uint64_t ts) {
    auto caps = Ref<GstCaps>::adopt(gst_caps_from_string(caps_text));
    ASSERT_TRUE(caps);
    gst_buffer_add_reference_timestamp_meta(buffer, caps.get(), ts, GST_CLOCK_TIME_NONE);
}

// A comparable snapshot of one reference-timestamp meta. The caps are kept as their string form,
// so gtest can compare two vectors of these with == and print them through the operator below.
struct MetaView {
    std::string caps;
    std::uint64_t ts;
    std::uint64_t duration;
    bool operator==(const MetaView&) const = default;
};

std::ostream& operator<<(std::ostream& os, const MetaView& m) {
    return os << "{" << m.caps << ", " << m.ts << ", " << m.duration << "}";
}

// Collects only GstReferenceTimestampMeta, in the order the metas sit on the buffer. The order
// matters: the tests check that the first intersecting meta wins, and that relays and readers
// append theirs at the end.
std::vector<MetaView> metas_of(GstBuffer* buffer) {
    std::vector<MetaView> out;
    gpointer iter = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(
               buffer, &iter, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        // The filter on the meta API type guarantees every meta returned here is a
        // reference-timestamp meta, so the cast is sound.
        auto* ref = reinterpret_cast<GstReferenceTimestampMeta*>(meta);
        common::GCharPtr text(gst_caps_to_string(ref->reference));
        out.push_back({text.get(), ref->timestamp, ref->duration});
    }
    return out;
}

// A meta with bare NTP caps, as foreign code or the tests themselves add it. The probes' own metas
// carry a source field and are built by captured() and reported() instead.
MetaView ntp(std::uint64_t ts) { return {"timestamp/x-ntp", ts, GST_CLOCK_TIME_NONE}; }
// Our own metas: the same caps with the clock they come from.
constexpr const char* kCaptureCaps = "timestamp/x-ntp, source=(string)capture";
constexpr const char* kReportCaps = "timestamp/x-ntp, source=(string)sender_report";
constexpr const char* kArrivalCaps = "timestamp/x-ntp, source=(string)arrival";
MetaView captured(std::uint64_t ts) { return {kCaptureCaps, ts, GST_CLOCK_TIME_NONE}; }
MetaView reported(std::uint64_t ts) { return {kReportCaps, ts, GST_CLOCK_TIME_NONE}; }

// A copy of the buffer's whole content. The extract call is skipped for an empty buffer, which may
// have no memory to read.
Bytes bytes_of(GstBuffer* buffer) {
    Bytes out(gst_buffer_get_size(buffer));
    if (!out.empty()) gst_buffer_extract(buffer, 0, out.data(), out.size());
    return out;
}

// ---- RTP packets, built and parsed by hand so GStreamer's parser is not its own judge -----------

Bytes be16(unsigned v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

// One extension element. In the one-byte form the size is stored as size minus one in four bits,
// so data must hold 1 to 16 bytes.
struct Element {
    std::uint8_t id;
    Bytes data;
};

// An RFC 8285 extension block (4-byte header included) in one-byte or two-byte form.
Bytes extension_block(const std::vector<Element>& elements, bool two_byte = false) {
    // The element bodies, each with its own header, are assembled here before the 4-byte block
    // header is put in front.
    Bytes body;
    for (const auto& e : elements) {
        if (two_byte) {
            body.push_back(e.id);
            body.push_back(static_cast<std::uint8_t>(e.data.size()));
        } else {
            // One-byte element header: the id in the high nibble and the size minus one in the low
            // nibble. For example, id 1 with 8 bytes gives 0x17.
            body.push_back(static_cast<std::uint8_t>((e.id << 4) | (e.data.size() - 1)));
        }
        body.insert(body.end(), e.data.begin(), e.data.end());
    }
    while (body.size() % 4 != 0) body.push_back(0);
    // RFC 8285 profile values: 0xBEDE marks the one-byte form, and 0x1000 marks the two-byte form
    // with appbits of zero.
    Bytes block = be16(two_byte ? 0x1000 : 0xBEDE);
    // The length counts words of the body only, without the 4-byte header: 12 bytes give 3 words
    // and a 16-byte block in total.
    auto words = be16(static_cast<unsigned>(body.size() / 4));
    block.insert(block.end(), words.begin(), words.end());
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

// By default a packet has no extension, no CSRCs, no padding and a five-byte payload.
struct PacketSpec {
    Bytes extension; // whole block; empty: no extension bit
    std::uint8_t csrc_count = 0;
    Bytes payload{0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    std::uint8_t padding = 0;
};

Bytes rtp_packet(const PacketSpec& wanted) {
    Bytes p;
    // First header byte: 0x80 sets version 2, 0x20 the padding bit, 0x10 the extension bit, and
    // the low nibble holds the CSRC count, so csrc_count must stay at 15 or below.
    p.push_back(static_cast<std::uint8_t>(0x80 | (wanted.padding ? 0x20 : 0) |
                                          (wanted.extension.empty() ? 0 : 0x10) |
                                          wanted.csrc_count));
    // The rest of the fixed 12-byte header, the same for every packet. packet_at later overwrites
    // bytes 4 to 7 and byte 11.
    p.insert(p.end(), {0x60, 0x12, 0x34, 0x00, 0x01, 0x5F, 0x90, 0xDE, 0xAD, 0xBE, 0xEF});
    // CSRC number i is 0,0,0,i+1, so each entry is distinct and a shifted copy would show up in a
    // comparison.
    for (int i = 0; i < wanted.csrc_count; ++i) {
        p.insert(p.end(), {0, 0, 0, static_cast<std::uint8_t>(i + 1)});
    }
    p.insert(p.end(), wanted.extension.begin(), wanted.extension.end());
    p.insert(p.end(), wanted.payload.begin(), wanted.payload.end());
    // RTP padding ends with its own length: padding 4 appends 00 00 00 04.
    for (int i = 1; i <= wanted.padding; ++i) p.push_back(i == wanted.padding ? wanted.padding : 0);
    return p;
}

// What parse_rtp found. profile and words are taken from the extension header, and elements are
// read as one-byte elements.
struct ParsedRtp {
    bool has_extension = false;
    unsigned profile = 0;
    unsigned words = 0;
    std::size_t block_size = 0; // including the 4-byte extension header
    std::vector<Element> elements;
    Bytes payload; // payload and padding
};

// Parses a well-formed RTP packet with an optional one-byte extension.
ParsedRtp parse_rtp(const Bytes& p) {
    ParsedRtp out;
    // The packet is reported as too short and returned empty rather than indexed out of range.
    EXPECT_GE(p.size(), 12u);
    if (p.size() < 12) return out;
    // The extension block, or else the payload, starts after the 12-byte header and four bytes per
    // CSRC.
    std::size_t pos = 12 + 4 * (p[0] & 0x0F);
    out.has_extension = (p[0] & 0x10) != 0;
    if (out.has_extension) {
        // at() is used so that a block header lying past the end of the packet throws, which gtest
        // reports as a test failure, instead of reading beyond the vector.
        out.profile = (p.at(pos) << 8) | p.at(pos + 1);
        out.words = (p.at(pos + 2) << 8) | p.at(pos + 3);
        // The block size includes the 4-byte header: 3 words give 16 bytes.
        out.block_size = 4 + 4 * out.words;
        const std::size_t end = pos + out.block_size;
        EXPECT_LE(end, p.size());
        // Bounded both by the length the header declares and by the real size, so a packet whose
        // block claims more words than it has stops at its last byte.
        for (std::size_t i = pos + 4; i < end && i < p.size();) {
            const std::uint8_t head = p[i++];
            // A zero byte is padding between elements or at the end of the block, not an element
            // with id 0.
            if (head == 0) continue; // padding
            // The low nibble holds the size minus one: 0x17 means 8 data bytes.
            const std::size_t len = (head & 0x0F) + 1u;
            Element e{static_cast<std::uint8_t>(head >> 4), {}};
            for (std::size_t k = 0; k < len && i < end; ++k) e.data.push_back(p[i++]);
            out.elements.push_back(e);
        }
        pos = end;
    }
    // A truncated block can push pos past the end. The payload then stays empty instead of being
    // built from an invalid range.
    if (pos <= p.size()) out.payload.assign(p.begin() + static_cast<std::ptrdiff_t>(pos), p.end());
    return out;
}

// The exact bytes encode_capture_time produces, so a packet's extension data can be compared with
// what the writer should have put there.
Bytes encoded(std::uint64_t ns) {
    const auto a = encode_capture_time(ns);
    return Bytes(a.begin(), a.end());
}

// ---- the pad harness ----------------------------------------------------------------------------

// Fails the current test on any GLib critical or warning (g_return_if_fail in GStreamer's API
// included), from any thread, while it lives.
class CriticalGuard {
  public:
    // Replaces GLib's default log handler for the guard's lifetime and zeroes the shared counter,
    // so each test starts its count at zero.
    CriticalGuard() {
        previous_ = g_log_set_default_handler(&CriticalGuard::handler, nullptr);
        count().store(0);
    }
    ~CriticalGuard() {
        g_log_set_default_handler(previous_, nullptr);
        // Restores the previous handler first, so later log messages no longer reach this guard,
        // then checks the count.
        EXPECT_EQ(count().load(), 0) << "GLib criticals or warnings were logged";
    }
    CriticalGuard(const CriticalGuard&) = delete;
    CriticalGuard& operator=(const CriticalGuard&) = delete;

  private:
    // A function-local static, because the handler is registered with null user data and can reach
    // no object. It is atomic because messages can be logged on streaming threads.
    static std::atomic<int>& count() {
        static std::atomic<int> c{0};
        return c;
    }
    static void handler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                        gpointer) noexcept {
        // Only critical, warning and error levels count. Debug and info messages pass silently.
        if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_ERROR)) {
            count().fetch_add(1);
            ADD_FAILURE() << (domain ? domain : "") << ": " << message;
        }
    }
    GLogFunc previous_ = nullptr;
};

// Drives one element from the test: a pad of ours feeds the element's sink pad and another
// collects whatever the element's "src" pad pushes. The element runs in PLAYING state.
class PadHarness {
  public:
    explicit PadHarness(const char* factory, const char* caps = "application/x-test",
                        const char* sink_name = "sink")
        : element_(Ref<GstElement>::sink(gst_element_factory_make(factory, nullptr))) {
        // Without the element the pads stay null and the tests using this harness fail. The
        // destructor checks element_ for the same reason.
        if (!element_) {
            ADD_FAILURE() << "no element " << factory;
            return;
        }
        // Pads from ANY-caps templates, so they accept whatever the element negotiates.
        auto any = Ref<GstCaps>::adopt(gst_caps_new_any());
        // Pad templates are created floating and sunk here. Their ANY caps let the harness pads
        // link to whatever pads the element has.
        auto src_template = Ref<GstPadTemplate>::sink(
            gst_pad_template_new("src", GST_PAD_SRC, GST_PAD_ALWAYS, any.get()));
        auto sink_template = Ref<GstPadTemplate>::sink(
            gst_pad_template_new("sink", GST_PAD_SINK, GST_PAD_ALWAYS, any.get()));
        in_ = Ref<GstPad>::sink(gst_pad_new_from_template(src_template.get(), "harness_src"));
        out_ = Ref<GstPad>::sink(gst_pad_new_from_template(sink_template.get(), "harness_sink"));
        // The chain function is static, so it finds the harness through the pad's element-private
        // pointer. This is why copying the harness is deleted: a copy would leave the pointer on
        // the old object.
        gst_pad_set_element_private(out_.get(), this);
        gst_pad_set_chain_function(out_.get(), &PadHarness::chain);
        auto element_sink = pad(sink_name);
        auto element_src = pad("src");
        // Our src pad feeds the element's sink pad (or video_sink, as named), and the element's
        // src pad feeds our sink pad.
        EXPECT_EQ(gst_pad_link(in_.get(), element_sink.get()), GST_PAD_LINK_OK);
        EXPECT_EQ(gst_pad_link(element_src.get(), out_.get()), GST_PAD_LINK_OK);
        // Inactive pads refuse data with GST_FLOW_FLUSHING, so both pads are activated before
        // start() sends events.
        gst_pad_set_active(in_.get(), TRUE);
        gst_pad_set_active(out_.get(), TRUE);
        // Only the pointer is stored, so the caps text must outlive the harness. All callers pass
        // string literals.
        caps_text_ = caps;
    }
    ~PadHarness() {
        if (!element_) return;
        // The element goes to NULL before our pads are deactivated, so it stops streaming while
        // its peers still exist.
        gst_element_set_state(element_.get(), GST_STATE_NULL);
        gst_pad_set_active(in_.get(), FALSE);
        gst_pad_set_active(out_.get(), FALSE);
    }
    PadHarness(const PadHarness&) = delete;
    PadHarness& operator=(const PadHarness&) = delete;

    enum class Via { Element, SrcPad };

    GstElement* element() const { return element_.get(); }
    // Transfer full from gst_element_get_static_pad, so it is adopted. The result is a null Ref
    // when the element has no pad of that name, as the timeoverlay test checks.
    Ref<GstPad> pad(const char* name) const {
        return Ref<GstPad>::adopt(gst_element_get_static_pad(element_.get(), name));
    }

    // Call after installing the probes under test.
    void start() {
        // GStreamer expects stream-start, then caps, then segment, before any buffer. The element
        // must be PLAYING first, or it refuses the events and the data.
        ASSERT_NE(gst_element_set_state(element_.get(), GST_STATE_PLAYING),
                  GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(gst_pad_push_event(in_.get(), gst_event_new_stream_start("probe-test")));
        auto caps = Ref<GstCaps>::adopt(gst_caps_from_string(caps_text_));
        ASSERT_TRUE(gst_pad_push_event(in_.get(), gst_event_new_caps(caps.get())));
        GstSegment segment;
        gst_segment_init(&segment, GST_FORMAT_TIME);
        ASSERT_TRUE(gst_pad_push_event(in_.get(), gst_event_new_segment(&segment)));
    }

    // Pushes a buffer while the test keeps its own reference, so a probe that changes it must
    // make it writable first; the caller's buffer is checked to be left as it was. Via::Element
    // feeds the element's sink pad; Via::SrcPad pushes from the element's src pad as if the
    // element produced the buffer (many elements, identity among them, push fresh copies).
    GstFlowReturn push(const Ref<GstBuffer>& buffer, Via via = Via::Element) {
        // Snapshots of the test's own buffer, compared after the push to prove the probes did not
        // write into a shared buffer.
        const auto metas_before = metas_of(buffer.get());
        const auto bytes_before = bytes_of(buffer.get());
        // transfer full: gst_pad_push takes the extra reference.
        auto flow = gst_pad_push(entry(via).get(), buffer.clone().release());
        EXPECT_EQ(metas_of(buffer.get()), metas_before) << "a shared input buffer was changed";
        EXPECT_EQ(bytes_of(buffer.get()), bytes_before) << "a shared input buffer was changed";
        return flow;
    }
    // The same for a buffer list that the test also keeps.
    GstFlowReturn push_list(const std::vector<Ref<GstBuffer>>& buffers, Via via = Via::Element) {
        // A new list starts with one reference, which gst_pad_push_list consumes below.
        GstBufferList* list = gst_buffer_list_new();
        for (auto& b : buffers) gst_buffer_list_add(list, b.clone().release()); // transfer full
        // With `kept` the list has two references during the push, so it is not writable, and a
        // probe that changes it must copy it first.
        auto kept = Ref<GstBufferList>::borrow(list);
        std::vector<std::vector<MetaView>> metas_before;
        for (auto& b : buffers) metas_before.push_back(metas_of(b.get()));
        // transfer full: the push takes the list's first reference, `kept` holds ours.
        auto flow = gst_pad_push_list(entry(via).get(), list);
        // The kept list must still hold the very same buffer pointers in the same order, and none
        // of those buffers may have gained or lost metas.
        EXPECT_EQ(gst_buffer_list_length(kept.get()), buffers.size());
        for (guint i = 0; i < gst_buffer_list_length(kept.get()) && i < buffers.size(); ++i) {
            EXPECT_EQ(gst_buffer_list_get(kept.get(), i), buffers[i].get()) << "list changed";
            EXPECT_EQ(metas_of(buffers[i].get()), metas_before[i]) << "shared buffer changed";
        }
        return flow;
    }

    // Moving out empties the stored vector, so each call returns only the buffers collected since
    // the previous call.
    std::vector<Ref<GstBuffer>> take_output() {
        std::lock_guard lock(mutex_);
        return std::move(output_);
    }
    std::size_t output_count() {
        std::lock_guard lock(mutex_);
        return output_.size();
    }

  private:
    // Via::Element enters through our pad and so through the element. Via::SrcPad pushes on the
    // element's src pad itself, so the src-pad probes run and the buffer goes straight to our sink
    // pad without passing the element.
    Ref<GstPad> entry(Via via) const { return via == Via::Element ? in_.clone() : pad("src"); }

    // Runs on whichever thread pushed, several at once in the threaded test, hence the lock. The
    // buffer arrives with transfer full and is adopted, not referenced again.
    static GstFlowReturn chain(GstPad* pad, GstObject*, GstBuffer* buffer) noexcept {
        auto* self = static_cast<PadHarness*>(gst_pad_get_element_private(pad));
        std::lock_guard lock(self->mutex_);
        self->output_.push_back(Ref<GstBuffer>::adopt(buffer));
        return GST_FLOW_OK;
    }

    Ref<GstElement> element_;
    Ref<GstPad> in_;
    Ref<GstPad> out_;
    const char* caps_text_ = "";
    std::mutex mutex_;
    std::vector<Ref<GstBuffer>> output_; // guarded by mutex_
};

using Via = PadHarness::Via;
// Src-pad probes are driven both through the element and straight from its src pad.
constexpr Via kBothWays[] = {Via::Element, Via::SrcPad};
const char* via_name(Via via) {
    return via == Via::Element ? "through the element" : "from the src pad";
}

// Each test builds its own CriticalGuard, which checks the GLib count when the fixture is
// destroyed. SetUp drops the log records left by earlier tests.
class TimestampProbes : public ::testing::Test {
  protected:
    void SetUp() override { testing::clear_records(); }
    CriticalGuard guard_;
};

// take_records empties the recorder, so each call counts only the warnings logged since the
// previous call.
std::size_t count_fallback_warnings() {
    auto records = testing::take_records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](auto& r) {
        return r.target == common::Target::Pipeline && r.level == common::Level::Warn &&
               r.text == kFallbackWarning;
    }));
}

// ---- reading the reference timestamp ------------------------------------------------------------

TEST_F(TimestampProbes, ReferenceTimestampIsTheFirstIntersectingMeta) {
    // Each case lists metas in the order they are added, and the expected timestamp, or none when
    // no meta's caps intersect NTP caps.
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, std::uint64_t>> metas;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"other reference only", {{"timestamp/x-unix", 1}}, std::nullopt},
        {"other reference first", {{"timestamp/x-unix", 1}, {"timestamp/x-ntp", 2}}, 2},
        {"fields still intersect",
         {{"timestamp/x-ntp, host=(string)a, port=(int)5", 3}, {"timestamp/x-ntp", 4}},
         3},
        {"only the first counts", {{"timestamp/x-ntp", 5}, {"timestamp/x-ntp", 6}}, 5},
        // Intersecting without being a subset: the subset test of GStreamer's getter misses it.
        {"caps list", {{"timestamp/x-unix; timestamp/x-ntp", 7}, {"timestamp/x-ntp", 8}}, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffer = plain_buffer();
        for (auto& [caps, ts] : c.metas) add_meta(buffer.get(), caps, ts);
        // The tests expect the first meta whose caps intersect the reference caps, not an exact
        // match and not the last one.
        EXPECT_EQ(reference_timestamp(buffer.get()), c.expected);
    }
}

TEST_F(TimestampProbes, AttachedMetaUsesNtpCapsAndNoDuration) {
    auto buffer = plain_buffer();
    // SenderReport must show up both in the caps (source=sender_report) and when the stamp is read
    // back.
    attach_reference_timestamp(buffer.get(), kT, TimestampSource::SenderReport);
    EXPECT_EQ(metas_of(buffer.get()), std::vector<MetaView>{reported(kT)});
    const auto stamp = reference_stamp(buffer.get());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->ns, kT);
    EXPECT_EQ(stamp->source, TimestampSource::SenderReport);
    // A meta from outside says nothing of its clock.
    auto foreign = plain_buffer();
    add_meta(foreign.get(), "timestamp/x-ntp", kT);
    // A bare NTP meta still counts as a stamp, but its source reads as nullopt because its caps
    // carry no source field.
    EXPECT_EQ(reference_stamp(foreign.get())->source, std::nullopt);
    // The readers' caps have no fields, so ours (with one) intersect them.
    GstStructure* s = gst_caps_get_structure(reference_caps(), 0);
    EXPECT_EQ(gst_caps_get_size(reference_caps()), 1u);
    EXPECT_EQ(gst_structure_n_fields(s), 0);
}

// ---- PTS reference, wall-clock fallback, start offset ----------------------------------------

TEST_F(TimestampProbes, PtsReferenceStampsValidPtsOnly) {
    // Each way of pushing gets a fresh harness and probe, so no state carries over from the other
    // loop pass.
    for (Via via : kBothWays) {
        SCOPED_TRACE(via_name(via));
        PadHarness h("identity");
        add_pts_reference_probe(h.element());
        h.start();
        auto with_pts = plain_buffer(kT);
        auto without_pts = plain_buffer();
        // A buffer with a valid PTS that already carries a foreign NTP meta: the probe adds its
        // own meta after that one.
        auto already_stamped = plain_buffer(2'000);
        add_meta(already_stamped.get(), "timestamp/x-ntp", 1'000);
        for (auto* b : {&with_pts, &without_pts, &already_stamped}) {
            ASSERT_EQ(h.push(*b, via), GST_FLOW_OK);
        }

        // Each of the three pushes yields exactly one output buffer, in push order.
        auto out = h.take_output();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(metas_of(out[0].get()), std::vector<MetaView>{captured(kT)});
        EXPECT_TRUE(metas_of(out[1].get()).empty());
        // No check for an existing meta: the PTS is added after it, and the first one still counts.
        EXPECT_EQ(metas_of(out[2].get()), (std::vector<MetaView>{ntp(1'000), captured(2'000)}));
        EXPECT_EQ(reference_timestamp(out[2].get()), 1'000u);
    }
}

TEST_F(TimestampProbes, WallClockFallbackStampsOnlyUnstampedBuffers) {
    for (Via via : kBothWays) {
        SCOPED_TRACE(via_name(via));
        PadHarness h("identity");
        add_wallclock_fallback_probe(h.element(), false);
        h.start();
        auto stamped = plain_buffer(5);
        add_meta(stamped.get(), "timestamp/x-ntp", 77);
        auto foreign = plain_buffer(5);
        add_meta(foreign.get(), "timestamp/x-unix", 88);

        // The fallback time must fall between these two readings, taken just before and just after
        // the push.
        const auto before = common::wall_clock_ns();
        ASSERT_EQ(h.push(plain_buffer(5), via), GST_FLOW_OK);
        const auto after = common::wall_clock_ns();
        ASSERT_EQ(h.push(stamped, via), GST_FLOW_OK);
        ASSERT_EQ(h.push(foreign, via), GST_FLOW_OK);

        auto out = h.take_output();
        ASSERT_EQ(out.size(), 3u);
        auto fresh = metas_of(out[0].get());
        ASSERT_EQ(fresh.size(), 1u);
        EXPECT_EQ(fresh[0].caps, kArrivalCaps);
        EXPECT_EQ(fresh[0].duration, GST_CLOCK_TIME_NONE);
        EXPECT_GE(fresh[0].ts, before);
        EXPECT_LE(fresh[0].ts, after);
        // Only a meta is added, so the PTS of 5 must come out unchanged.
        EXPECT_EQ(GST_BUFFER_PTS(out[0].get()), 5u) << "the fallback must not touch the PTS";
        EXPECT_EQ(metas_of(out[1].get()), std::vector<MetaView>{ntp(77)});
        // A meta of another clock is no reference timestamp: the wall clock is added after it.
        auto foreign_out = metas_of(out[2].get());
        ASSERT_EQ(foreign_out.size(), 2u);
        EXPECT_EQ(foreign_out[1].caps, kArrivalCaps);
        EXPECT_EQ(count_fallback_warnings(), 0u) << "warn_once false never warns";
    }
}

// Two separate installations of the fallback probe with warnings on, to show that the once-only
// state belongs to each installation rather than being global.
TEST_F(TimestampProbes, WallClockFallbackWarnsOncePerInstallationAcrossThreads) {
    PadHarness first("identity");
    PadHarness second("identity");
    add_wallclock_fallback_probe(first.element(), true);
    add_wallclock_fallback_probe(second.element(), true);
    first.start();
    second.start();

    // Several threads push straight from the element's src pad, so probe calls overlap.
    auto src = first.pad("src");
    std::vector<std::thread> threads;
    // Four threads push 50 unstamped buffers each, 200 in total, through the same probe, and
    // exactly one warning may result.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&src] {
            for (int i = 0; i < 50; ++i) {
                // transfer full: the push takes the buffer.
                EXPECT_EQ(gst_pad_push(src.get(), plain_buffer().release()), GST_FLOW_OK);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every buffer must come out stamped, even though only one of them caused the warning.
    for (auto& b : first.take_output()) ASSERT_TRUE(reference_timestamp(b.get()));
    EXPECT_EQ(count_fallback_warnings(), 1u);

    // The other installation (a rebuilt source bin) warns once on its own.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(second.push(plain_buffer()), GST_FLOW_OK);
    // The count before was taken, so this 1 is the second installation's own single warning among
    // its three unstamped buffers.
    EXPECT_EQ(count_fallback_warnings(), 1u);
}

TEST_F(TimestampProbes, WallClockFallbackWarningHonoursDisabledWarnings) {
    // Warnings off for the pipeline target when the first unstamped buffer passes: nothing is
    // logged, and the installation has then used up its one warning.
    common::set_log_backend(
        common::LogBackend{[](common::Target t, common::Level l) {
                               // Warn level for the pipeline target is reported as disabled, so
                               // that warning is neither built nor recorded; all other levels and
                               // targets stay enabled.
                               return !(t == common::Target::Pipeline && l == common::Level::Warn);
                           },
                           [](common::Target t, common::Level l, std::string_view text) {
                               // The same shared record list and lock that the test recorder uses,
                               // so take_records sees anything this backend writes.
                               std::lock_guard lock(testing::records_mutex());
                               testing::records().push_back({t, l, std::string(text)});
                           }});
    PadHarness h("identity");
    add_wallclock_fallback_probe(h.element(), true);
    h.start();
    // The first unstamped buffer passes while the warning is disabled, and it still counts as the
    // installation's one warning.
    ASSERT_EQ(h.push(plain_buffer()), GST_FLOW_OK);
    testing::install_log_recorder();
    // With the recorder back in place, this second unstamped buffer would be the first to warn,
    // but the warning is already used up.
    ASSERT_EQ(h.push(plain_buffer()), GST_FLOW_OK);
    EXPECT_EQ(count_fallback_warnings(), 0u);
    // Both buffers are stamped even though no warning was logged.
    for (auto& b : h.take_output()) EXPECT_TRUE(reference_timestamp(b.get()));
}

TEST_F(TimestampProbes, StartOffsetAddsPtsToStart) {
    struct Case {
        const char* name;
        std::uint64_t start;
        GstClockTime pts;
        std::optional<std::uint64_t> existing;
        std::uint64_t expected;
    };
    const std::uint64_t start = 1'700'000'000'000'000'000ULL;
    // Overflow case: UINT64_MAX - 10 + 100 would wrap around, so the sum stops at UINT64_MAX - 1,
    // one below GST_CLOCK_TIME_NONE, which GStreamer defines as UINT64_MAX.
    const Case cases[] = {
        {"first image", start, 0, std::nullopt, start},
        {"later frame", start, 2'500'000'000ULL, std::nullopt, start + 2'500'000'000ULL},
        {"no pts counts as zero", start, GST_CLOCK_TIME_NONE, std::nullopt, start},
        {"existing stamp wins", start, 40, 123, 123},
        {"overflow saturates", UINT64_MAX - 10, 100, std::nullopt, UINT64_MAX - 1},
    };
    for (const auto& c : cases) {
        for (Via via : kBothWays) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(via_name(via));
            PadHarness h("identity");
            add_start_offset_probe(h.element(), c.start);
            h.start();
            auto buffer = plain_buffer(c.pts);
            // Only the "existing stamp wins" case adds a meta before the push. That meta is bare
            // NTP, so the expectation below uses ntp() for it.
            if (c.existing) add_meta(buffer.get(), "timestamp/x-ntp", *c.existing);
            ASSERT_EQ(h.push(buffer, via), GST_FLOW_OK);
            auto out = h.take_output();
            ASSERT_EQ(out.size(), 1u);
            // A stamp from before is left as it came; ours names the start as capture time.
            EXPECT_EQ(metas_of(out[0].get()),
                      std::vector<MetaView>{c.existing ? ntp(c.expected) : captured(c.expected)});
        }
    }
}

// ---- relay --------------------------------------------------------------------------------------

TEST_F(TimestampProbes, RelayCopiesTheLatestInputMetasToEveryOutput) {
    // rawvideoparse cuts two 4x2 GRAY8 frames out of one 16-byte input.
    PadHarness h("rawvideoparse",
                 "video/x-unaligned-raw,format=GRAY8,width=4,height=2,framerate=25/1");
    // The format property is an enum, which gst_util_set_object_arg sets from its nick string.
    gst_util_set_object_arg(G_OBJECT(h.element()), "format", "gray8");
    g_object_set(h.element(), "width", 4, "height", 2, nullptr);
    add_depayloader_relay(h.element());
    h.start();

    // 16 bytes hold two 4×2 GRAY8 frames of 8 bytes each, so one input yields two outputs, and
    // both must get the input's metas.
    auto input = buffer_of(Bytes(16, 0x80));
    add_meta(input.get(), "timestamp/x-unix", 11);
    add_meta(input.get(), "timestamp/x-ntp, host=(string)sender", 22);
    ASSERT_EQ(h.push(input), GST_FLOW_OK);
    auto out = h.take_output();
    ASSERT_EQ(out.size(), 2u);
    const std::vector<MetaView> relayed{
        {"timestamp/x-unix", 11, GST_CLOCK_TIME_NONE},
        {"timestamp/x-ntp, host=(string)sender", 22, GST_CLOCK_TIME_NONE}};
    for (auto& b : out) {
        // Every meta whatever its caps, in input order, after anything the element copied.
        auto metas = metas_of(b.get());
        // Only the last two metas are checked, so any metas the element copied itself may come
        // before them.
        ASSERT_GE(metas.size(), 2u);
        EXPECT_EQ(std::vector<MetaView>(metas.end() - 2, metas.end()), relayed);
        // The x-unix meta does not intersect NTP caps, so the reference timestamp is the second
        // relayed meta, 22.
        EXPECT_EQ(reference_timestamp(b.get()), 22u);
    }

    // An input without metas empties the relay: its outputs carry nothing from before.
    ASSERT_EQ(h.push(buffer_of(Bytes(16, 0x10))), GST_FLOW_OK);
    out = h.take_output();
    ASSERT_EQ(out.size(), 2u);
    for (auto& b : out) EXPECT_TRUE(metas_of(b.get()).empty());
}

TEST_F(TimestampProbes, RelayRepeatsUntilTheNextInputAndHandlesLists) {
    PadHarness h("identity");
    add_depayloader_relay(h.element());
    h.start();
    auto input = plain_buffer();
    add_meta(input.get(), "timestamp/x-ntp", 100);
    // identity passes this input on with its own meta, and the relay appends a copy on the src
    // pad. That is why out[0] below carries ntp(100) twice.
    ASSERT_EQ(h.push(input), GST_FLOW_OK);
    // Outputs the element makes on its own (from its src pad) still get the last input's metas,
    // single or in a list; the list is not consumed.
    ASSERT_EQ(h.push(plain_buffer(), Via::SrcPad), GST_FLOW_OK);
    std::vector<Ref<GstBuffer>> list;
    list.push_back(plain_buffer());
    list.push_back(plain_buffer());
    // A buffer list from the src pad: each of its buffers gets the stored meta, while push_list
    // checks that the test's own buffers stayed unchanged.
    ASSERT_EQ(h.push_list(list, Via::SrcPad), GST_FLOW_OK);
    auto out = h.take_output();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(metas_of(out[0].get()), (std::vector<MetaView>{ntp(100), ntp(100)}));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(metas_of(out[i].get()), std::vector<MetaView>{ntp(100)}) << i;
    }

    // A list arriving at the sink: the last buffer's metas replace the list.
    std::vector<Ref<GstBuffer>> inputs;
    // Two inputs with different stamps, sent together as one list into the element's sink pad.
    for (std::uint64_t ts : {200u, 300u}) {
        inputs.push_back(plain_buffer());
        add_meta(inputs.back().get(), "timestamp/x-ntp", ts);
    }
    ASSERT_EQ(h.push_list(inputs), GST_FLOW_OK);
    ASSERT_EQ(h.push(plain_buffer(), Via::SrcPad), GST_FLOW_OK);
    out = h.take_output();
    ASSERT_EQ(out.size(), 3u);
    // The later src-pad push carries only the last list buffer's meta, 300, not both.
    EXPECT_EQ(metas_of(out[2].get()), std::vector<MetaView>{ntp(300)});
}

TEST_F(TimestampProbes, RelayUsesVideoSinkWhenThereIsNoSinkPad) {
    // timeoverlay draws in place and keeps the input's meta; the relayed copy follows it.
    PadHarness h("timeoverlay", "video/x-raw,format=I420,width=64,height=48,framerate=30/1",
                 "video_sink");
    // timeoverlay has no pad named "sink", so the relay must install on its video_sink pad.
    ASSERT_FALSE(h.pad("sink"));
    add_depayloader_relay(h.element());
    h.start();
    // 64 × 48 × 3 / 2 = 4608 bytes, one I420 frame: 3072 bytes of luma and 768 bytes for each
    // chroma plane.
    auto frame = buffer_of(Bytes(64 * 48 * 3 / 2, 0x10));
    GST_BUFFER_PTS(frame.get()) = 0;
    add_meta(frame.get(), "timestamp/x-ntp", kT);
    ASSERT_EQ(h.push(frame), GST_FLOW_OK);
    auto out = h.take_output();
    ASSERT_EQ(out.size(), 1u);
    // The input's own meta survives in-place drawing, and the relay appends the same value once
    // more.
    EXPECT_EQ(metas_of(out[0].get()), (std::vector<MetaView>{ntp(kT), ntp(kT)}));
}

// ---- RTP extension reader -----------------------------------------------------------------------

// The sender-time reader on the element's src pad, as a source bin installs it.
void add_reader(GstElement* element, std::optional<std::uint8_t> abs_capture_time_id = {}) {
    // Transfer full, hence adopt. The reader is installed on the src pad, not on the element.
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
    ASSERT_TRUE(pad);
    add_sender_time_reader(pad.get(), abs_capture_time_id);
}

TEST_F(TimestampProbes, ReaderDecodesIdOneOrFallsBackToWallClock) {
    const Bytes good = rtp_packet({extension_block({{1, encoded(kT)}})});
    Bytes long_data = encoded(kT);
    // 16 data bytes, the largest one-byte element (size nibble 15): the encoded time followed by
    // eight 0xFF bytes that must be ignored.
    long_data.resize(16, 0xFF);
    Bytes cut_in_data = good;
    // 22 bytes: the 12-byte header, the 4-byte extension header declaring 3 words, and only 6 of
    // the 12 block bytes.
    cut_in_data.resize(12 + 4 + 6); // extension header says 3 words, 6 bytes remain
    struct Case {
        const char* name;
        Bytes packet;
        std::optional<std::uint64_t> decoded; // none: wall-clock now
    };
    const Case cases[] = {
        {"id 1 with 8 bytes", good, kTBack},
        {"id 1 after another element",
         rtp_packet({extension_block({{3, {9, 9}}, {1, encoded(kT)}})}), kTBack},
        {"id 1 with 16 bytes uses the first 8", rtp_packet({extension_block({{1, long_data}})}),
         kTBack},
        {"after csrcs", rtp_packet({extension_block({{1, encoded(kT)}}), 3}), kTBack},
        {"id 1 with 4 bytes", rtp_packet({extension_block({{1, {0x65, 0x53, 0xF1, 0x00}}})}),
         std::nullopt},
        {"no extension", rtp_packet({}), std::nullopt},
        {"other id only", rtp_packet({extension_block({{2, encoded(kT)}})}), std::nullopt},
        {"two-byte form", rtp_packet({extension_block({{1, encoded(kT)}}, true)}), std::nullopt},
        {"not rtp", Bytes{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                          0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13},
         std::nullopt},
        {"empty buffer", Bytes{}, std::nullopt},
        {"one byte", Bytes{0x90}, std::nullopt},
        {"header cut short", Bytes(good.begin(), good.begin() + 9), std::nullopt},
        {"cut inside extension header", Bytes(good.begin(), good.begin() + 14), std::nullopt},
        {"cut inside extension data", cut_in_data, std::nullopt},
        {"csrcs missing", Bytes{0x8F, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        for (Via via : kBothWays) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(via_name(via));
            PadHarness h("identity");
            add_reader(h.element());
            h.start();
            const auto before = common::wall_clock_ns();
            ASSERT_EQ(h.push(buffer_of(c.packet), via), GST_FLOW_OK);
            const auto after = common::wall_clock_ns();
            auto out = h.take_output();
            ASSERT_EQ(out.size(), 1u);
            // The reader only adds a meta: the packet bytes, extension included, must leave
            // unchanged.
            EXPECT_EQ(bytes_of(out[0].get()), c.packet) << "the reader must not change the packet";
            auto metas = metas_of(out[0].get());
            // Every packet gets exactly one meta, a decoded capture time or the arrival time,
            // never both and never none.
            ASSERT_EQ(metas.size(), 1u);
            EXPECT_EQ(metas[0].caps, c.decoded ? kCaptureCaps : kArrivalCaps);
            EXPECT_EQ(metas[0].duration, GST_CLOCK_TIME_NONE);
            if (c.decoded) {
                EXPECT_EQ(metas[0].ts, *c.decoded);
            } else {
                EXPECT_GE(metas[0].ts, before);
                EXPECT_LE(metas[0].ts, after);
            }
        }
    }
}

// abs-capture-time's 8 bytes: NTP seconds counted from 1900.
Bytes abs_capture_time(std::uint64_t t) {
    // The capture-time encoding counts from the Unix epoch, so moving its seconds by
    // kNtpUnixOffset gives the NTP-era form that abs-capture-time uses.
    const auto bytes = shift_capture_time_seconds(encoded(t).data(), kNtpUnixOffset);
    return Bytes(bytes.begin(), bytes.end());
}

// The packet is taken by value, so the shared templates in the test stay untouched while each step
// gets its own RTP timestamp and SSRC low byte.
Ref<GstBuffer> packet_at(Bytes packet, std::uint32_t rtp_ts, std::uint8_t ssrc_low = 0xEF) {
    // Bytes 4 to 7 hold the RTP timestamp, most significant byte first, the same layout the
    // end-to-end test reads back.
    for (int i = 0; i < 4; ++i) packet[4 + i] = static_cast<std::uint8_t>(rtp_ts >> (24 - 8 * i));
    packet[11] = ssrc_low;
    return buffer_of(packet);
}

TEST_F(TimestampProbes, ReaderPrefersCaptureTimeThenSenderReportsThenArrival) {
    // The same instant counted from the NTP era: a report in this form must be moved back to kT.
    const std::uint64_t ntp_era = kT + kNtpToUnixOffsetNs;
    const Bytes ours = rtp_packet({extension_block({{1, encoded(kT)}})});
    const Bytes abs_time = rtp_packet({extension_block({{2, abs_capture_time(kT)}})});
    const Bytes bare = rtp_packet({});
    struct Step {
        Ref<GstBuffer> packet;
        std::optional<std::uint64_t> report; // a session manager's meta (NTP era or Unix)
        std::optional<MetaView> expected;    // none: arrival, the wall clock
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    std::vector<Case> cases;
    cases.push_back({"our extension beats a report", {}});
    // Our own extension with id 1 wins even though a sender-report meta is present on the same
    // packet.
    cases.back().steps.push_back({packet_at(ours, 9000), ntp_era, captured(kTBack)});
    cases.push_back({"abs-capture-time, interpolated until the next stamp", {}});
    cases.back().steps.push_back({packet_at(abs_time, 9000), std::nullopt, captured(kTBack)});
    // 12000 - 9000 = 3000 ticks, and 3000 ticks make 33'333'333 ns at a 90 kHz rate. The report on
    // this packet is ignored because interpolation from the earlier stamp ranks higher.
    cases.back().steps.push_back(
        {packet_at(bare, 12000), ntp_era, captured(kTBack + 33'333'333)}); // one frame on
    // A packet with an earlier RTP timestamp, 3000 ticks back, is interpolated backwards by the
    // same amount.
    cases.back().steps.push_back(
        {packet_at(bare, 6000), std::nullopt, captured(kTBack - 33'333'333)});
    cases.push_back({"a new sender is not interpolated from another", {}});
    cases.back().steps.push_back({packet_at(abs_time, 9000), std::nullopt, captured(kTBack)});
    // The SSRC low byte 0x01 marks a different sender, so the abs-capture-time stamp of 0xEF is
    // not used, and the report is.
    cases.back().steps.push_back({packet_at(bare, 12000, 0x01), ntp_era, reported(kT)});
    cases.push_back({"reports in NTP time move to the Unix epoch", {}});
    cases.back().steps.push_back({packet_at(bare, 9000), ntp_era, reported(kT)});
    cases.push_back({"reports in Unix time stay", {}});
    cases.back().steps.push_back({packet_at(bare, 9000), kT, reported(kT)});
    cases.push_back({"nothing: arrival", {}});
    cases.back().steps.push_back({packet_at(bare, 9000), std::nullopt, std::nullopt});
    // Each case gets a fresh harness, so one case's stored stamp cannot be used to interpolate in
    // the next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PadHarness h("identity");
        add_reader(h.element(), 2); // abs-capture-time as ID 2, as a UDP source reads it
        h.start();
        for (auto& step : c.steps) {
            // The report meta is put on the packet before the reader sees it, like a meta that an
            // upstream element added.
            if (step.report) add_meta(step.packet.get(), "timestamp/x-ntp", *step.report);
            const auto before = common::wall_clock_ns();
            ASSERT_EQ(h.push(step.packet), GST_FLOW_OK);
            const auto after = common::wall_clock_ns();
            auto out = h.take_output();
            ASSERT_EQ(out.size(), 1u);
            const auto metas = metas_of(out[0].get());
            // Even with a report meta already on the packet, only one meta comes out: the reader
            // replaces it rather than adding to it.
            ASSERT_EQ(metas.size(), 1u) << "exactly one reference timestamp leaves the reader";
            if (step.expected) {
                EXPECT_EQ(metas[0], *step.expected);
            } else {
                EXPECT_EQ(metas[0].caps, kArrivalCaps);
                EXPECT_GE(metas[0].ts, before);
                EXPECT_LE(metas[0].ts, after);
            }
        }
    }
}

TEST_F(TimestampProbes, ReaderTakesTheAbsCaptureTimeIdFromTheCaps) {
    const Bytes at_five = rtp_packet({extension_block({{5, abs_capture_time(kT)}})});
    const Bytes ours_at_one = rtp_packet({extension_block({{1, encoded(kT)}})});
    // An SDP that names ID 5 abs-capture-time and ID 1 another extension.
    PadHarness h("identity",
                 "application/x-rtp, clock-rate=(int)90000, "
                 "extmap-5=(string)http://www.webrtc.org/experiments/rtp-hdrext/abs-capture-time, "
                 "extmap-1=(string)urn:ietf:params:rtp-hdrext:sdes:mid");
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(h.element(), "src"));
    add_sender_time_reader(pad.get(), 2); // the caps' ID wins over the one given
    h.start();
    ASSERT_EQ(h.push(buffer_of(at_five)), GST_FLOW_OK);
    // Both packets come from rtp_packet with the same RTP timestamp and SSRC, so interpolation
    // from the first adds zero and gives kTBack again.
    ASSERT_EQ(h.push(buffer_of(ours_at_one)), GST_FLOW_OK);
    auto out = h.take_output();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(metas_of(out[0].get()), std::vector<MetaView>{captured(kTBack)});
    // ID 1 is someone else's here: the packet is interpolated from the stamp before it instead.
    EXPECT_EQ(metas_of(out[1].get()), std::vector<MetaView>{captured(kTBack)});
}

// ---- RTP extension writer -----------------------------------------------------------------------

TEST_F(TimestampProbes, WriterLeavesExactlyOneOneByteElementIdOne) {
    struct Case {
        const char* name;
        PacketSpec wanted;
    };
    // From no extension to a two-byte block, CSRCs and padding: every case must end with the same
    // single 16-byte block.
    const Case cases[] = {
        {"no extension", {}},
        {"one-byte elements", {extension_block({{3, {1, 2}}, {5, {1, 2, 3, 4, 5, 6, 7, 8, 9}}})}},
        {"an old id 1", {extension_block({{1, encoded(42)}})}},
        {"two-byte form", {extension_block({{7, {1, 2, 3}}}, true)}},
        {"csrcs and padding", {extension_block({{4, {1}}}), 2, {0x11, 0x22, 0x33}, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PadHarness h("identity");
        // false leaves the PTS alone, and WriterRewritesPtsOnlyWhenAsked covers true.
        add_rtp_extension_writer(h.element(), false);
        h.start();
        const Bytes original = rtp_packet(c.wanted);
        auto packet = buffer_of(original);
        add_meta(packet.get(), "timestamp/x-ntp", kT);
        ASSERT_EQ(h.push(packet), GST_FLOW_OK);
        // Once more straight from the src pad, with the value stored from the first push.
        ASSERT_EQ(h.push(packet, Via::SrcPad), GST_FLOW_OK);
        auto out = h.take_output();
        ASSERT_EQ(out.size(), 2u);
        // The src-pad push must write byte-for-byte the same packet as the push through the
        // element.
        EXPECT_EQ(bytes_of(out[0].get()), bytes_of(out[1].get()));
        const Bytes written = bytes_of(out[0].get());
        const auto parsed = parse_rtp(written);
        EXPECT_TRUE(parsed.has_extension);
        EXPECT_EQ(parsed.profile, 0xBEDEu);
        // One 8-byte element in the one-byte form: 9 bytes padded to 12, 3 words, a 16-byte block.
        EXPECT_EQ(parsed.words, 3u);
        EXPECT_EQ(parsed.block_size, 16u);
        ASSERT_EQ(parsed.elements.size(), 1u);
        EXPECT_EQ(parsed.elements[0].id, 1);
        EXPECT_EQ(parsed.elements[0].data, encoded(kT));
        // Header fields, CSRCs, payload and padding are kept.
        const std::size_t header = 12 + 4u * c.wanted.csrc_count;
        // Byte 0 is left out of this comparison because the writer sets the extension bit there.
        // The check on the next line covers it.
        EXPECT_TRUE(std::equal(original.begin() + 1, original.begin() + static_cast<long>(header),
                               written.begin() + 1));
        EXPECT_EQ(written[0], original[0] | 0x10);
        Bytes tail = c.wanted.payload;
        for (int i = 1; i <= c.wanted.padding; ++i) {
            tail.push_back(i == c.wanted.padding ? c.wanted.padding : 0);
        }
        EXPECT_EQ(parsed.payload, tail);
        // Any earlier extension block is replaced, not kept: the size is header, one 16-byte block
        // and tail.
        EXPECT_EQ(written.size(), header + 16 + tail.size());
    }
}

TEST_F(TimestampProbes, WriterUsesTheLatestInputOrWallClock) {
    PadHarness h("identity");
    add_rtp_extension_writer(h.element(), false);
    h.start();
    auto stamped = buffer_of(rtp_packet({}));
    // Added first, so the writer must skip it and take the NTP meta after it.
    add_meta(stamped.get(), "timestamp/x-unix", 9); // not a reference timestamp
    add_meta(stamped.get(), "timestamp/x-ntp", kT);
    GST_BUFFER_PTS(stamped.get()) = 1'000;
    ASSERT_EQ(h.push(stamped), GST_FLOW_OK);

    // Packets the element sends on its own afterwards, as a list, carry the same value.
    std::vector<Ref<GstBuffer>> more;
    more.push_back(buffer_of(rtp_packet({})));
    more.push_back(buffer_of(rtp_packet({extension_block({{2, {1}}})})));
    // These packets pass no element, so only the value stored from the stamped input can fill
    // them, including replacing the id 2 element.
    ASSERT_EQ(h.push_list(more, Via::SrcPad), GST_FLOW_OK);

    // An unstamped input clears the stored value: wall-clock now from then on.
    const auto before = common::wall_clock_ns();
    // This input has no reference timestamp, so the stored value is cleared and the writer falls
    // back to the wall clock.
    ASSERT_EQ(h.push(buffer_of(rtp_packet({}))), GST_FLOW_OK);
    const auto after = common::wall_clock_ns();

    // Not RTP at all: passes with its content unchanged.
    const Bytes garbage{0x00, 0x11, 0x22};
    // Three bytes are too short for an RTP header, so the writer must pass them on unchanged.
    ASSERT_EQ(h.push(buffer_of(garbage)), GST_FLOW_OK);

    auto out = h.take_output();
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(GST_BUFFER_PTS(out[0].get()), 1'000u) << "rewrite_pts false keeps the PTS";
    // out[0] is the stamped input and out[1] and out[2] are the list: all three carry kT.
    for (std::size_t i = 0; i < 3; ++i) {
        auto parsed = parse_rtp(bytes_of(out[i].get()));
        ASSERT_EQ(parsed.elements.size(), 1u) << i;
        EXPECT_EQ(parsed.elements[0].data, encoded(kT)) << i;
    }
    auto parsed = parse_rtp(bytes_of(out[3].get()));
    ASSERT_EQ(parsed.elements.size(), 1u);
    // The wall-clock time the writer took, read back from the extension.
    const auto sent = decode_capture_time(parsed.elements[0].data.data());
    EXPECT_GE(sent + 1, before); // the encoding may round down by one nanosecond
    EXPECT_LE(sent, after);
    EXPECT_EQ(bytes_of(out[4].get()), garbage);
}

TEST_F(TimestampProbes, WriterRewritesPtsOnlyWhenAsked) {
    for (bool rewrite : {false, true}) {
        SCOPED_TRACE(rewrite);
        PadHarness h("identity");
        add_rtp_extension_writer(h.element(), rewrite);
        h.start();
        auto stamped = buffer_of(rtp_packet({}));
        GST_BUFFER_PTS(stamped.get()) = 40;
        add_meta(stamped.get(), "timestamp/x-ntp", kT);
        auto unstamped = buffer_of(rtp_packet({}));
        GST_BUFFER_PTS(unstamped.get()) = 80;
        ASSERT_EQ(h.push(stamped), GST_FLOW_OK);
        ASSERT_EQ(h.push(unstamped), GST_FLOW_OK);
        auto out = h.take_output();
        ASSERT_EQ(out.size(), 2u);
        // With rewrite on, the PTS becomes the capture time itself. Without it, the PTS of 40
        // stays.
        EXPECT_EQ(GST_BUFFER_PTS(out[0].get()), rewrite ? kT : 40u);
        EXPECT_EQ(GST_BUFFER_PTS(out[1].get()), 80u) << "no timestamp: PTS kept";
    }
}

// ---- creation time ------------------------------------------------------------------------------

// The muxer's creation time in ISO 8601, whichever date-time type its property uses.
std::optional<std::string> creation_time(GstElement* muxer) {
    // The property is looked up on the class, so the helper works whichever date-time type the
    // muxer declares.
    GParamSpec* wanted = g_object_class_find_property(G_OBJECT_GET_CLASS(muxer), "creation-time");
    if (wanted == nullptr) {
        ADD_FAILURE() << "no creation-time property";
        return std::nullopt;
    }
    common::Value value;
    // The GValue is initialised with the property's own type, so the boxed pointer below is a
    // GDateTime or a GstDateTime to match.
    g_value_init(value.get(), G_PARAM_SPEC_VALUE_TYPE(wanted));
    g_object_get_property(G_OBJECT(muxer), "creation-time", value.get());
    gpointer boxed = g_value_get_boxed(value.get());
    // A null boxed value means the property was never set, reported as nullopt.
    if (boxed == nullptr) return std::nullopt;
    common::GCharPtr text(G_PARAM_SPEC_VALUE_TYPE(wanted) == G_TYPE_DATE_TIME
                              ? g_date_time_format_iso8601(static_cast<GDateTime*>(boxed))
                              : gst_date_time_to_iso8601_string(static_cast<GstDateTime*>(boxed)));
    return std::string(text.get());
}

TEST_F(TimestampProbes, CreationTimeComesFromTheFirstBufferOnly) {
    struct Case {
        const char* name;
        std::optional<std::uint64_t> first;
        std::optional<std::string> expected;
    };
    // The stamped case expects the time cut to whole seconds, so 999 ms are dropped rather than
    // rounded up.
    const Case cases[] = {
        // Whole seconds only: .999 s does not round up.
        {"stamped", 1'700'000'000'999'000'000ULL, "2023-11-14T22:13:20Z"},
        {"unstamped keeps the default", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto muxer = Ref<GstElement>::sink(gst_element_factory_make("matroskamux", nullptr));
        ASSERT_TRUE(muxer);
        // A fresh muxer has no creation time, so any value later on can only come from the probe.
        ASSERT_EQ(creation_time(muxer.get()), std::nullopt);
        PadHarness h("identity");
        // The probe sits on identity's sink pad, and the muxer is not linked to anything: only the
        // property is touched.
        add_creation_time_probe(h.pad("sink").get(), muxer.get());
        h.start();
        auto first = plain_buffer();
        if (c.first) add_meta(first.get(), "timestamp/x-ntp", *c.first);
        ASSERT_EQ(h.push(first), GST_FLOW_OK);
        EXPECT_EQ(creation_time(muxer.get()), c.expected);
        // The probe is gone: a later stamped buffer changes nothing.
        auto later = plain_buffer();
        // A different time on the second buffer. Had the probe still been installed, the creation
        // time would change to it.
        add_meta(later.get(), "timestamp/x-ntp", 1'600'000'000'000'000'000ULL);
        ASSERT_EQ(h.push(later), GST_FLOW_OK);
        EXPECT_EQ(creation_time(muxer.get()), c.expected);
        // Both buffers passed through, so the probe only reads them and never drops one.
        EXPECT_EQ(h.output_count(), 2u);
    }
}

TEST_F(TimestampProbes, CreationTimeProbeHoldsTheMuxerWeakly) {
    PadHarness h("identity");
    auto muxer = Ref<GstElement>::sink(gst_element_factory_make("matroskamux", nullptr));
    ASSERT_TRUE(muxer);
    // Watches the muxer without keeping it alive, to show whether the probe holds a strong
    // reference.
    common::WeakRef<GstElement> watch(muxer.get());
    add_creation_time_probe(h.pad("sink").get(), muxer.get());
    // Drops the test's only strong reference, so the muxer can be freed unless the probe also
    // holds one.
    muxer.reset();
    EXPECT_FALSE(watch.lock()) << "the probe kept the muxer alive";
    h.start();
    auto stamped = plain_buffer();
    add_meta(stamped.get(), "timestamp/x-ntp", kT);
    // The first stamped buffer reaches the probe after the muxer is gone. It must still pass
    // through, and the guard fails the test on any GLib critical.
    ASSERT_EQ(h.push(stamped), GST_FLOW_OK);
    EXPECT_EQ(h.output_count(), 1u);
}

// ---- end to end through a real encoder, payloader and reader ------------------------------------

TEST_F(TimestampProbes, CaptureTimeTravelsThroughEncoderAndPayloader) {
    // Without either plugin the test is skipped rather than failed.
    for (const char* factory : {"x264enc", "rtph264pay"}) {
        auto f = Ref<GstElementFactory>::adopt(gst_element_factory_find(factory));
        if (!f) GTEST_SKIP() << "missing element " << factory;
    }
    common::GErrorPtr error;
    // Six 320×240 frames at 30 fps, encoded with a keyframe at least every 3 frames and cut into
    // RTP packets of at most 300 bytes.
    auto pipeline = Ref<GstElement>::sink(gst_parse_launch(
        "videotestsrc name=src num-buffers=6 ! video/x-raw,width=320,height=240,framerate=30/1 "
        "! x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max=3 "
        "! rtph264pay name=pay mtu=300 ! identity name=rx "
        "! appsink name=out sync=false emit-signals=false",
        error.out()));
    ASSERT_TRUE(pipeline) << (error ? error->message : "");
    auto by_name = [&](const char* name) {
        return Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), name));
    };
    // Start offset on the source, a relay across the encoder, the writer on the payloader and the
    // reader on rx: the capture time goes from raw frame to encoded frame, then into each packet's
    // extension, then back into a meta.
    const std::uint64_t start = kT;
    add_start_offset_probe(by_name("src").get(), start);
    add_depayloader_relay(by_name("enc").get());
    add_rtp_extension_writer(by_name("pay").get(), false);
    add_reader(by_name("rx").get());
    auto sink = by_name("out");
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    // RTP timestamp → extension bytes of every packet of that frame.
    std::map<std::uint32_t, std::vector<Bytes>> frames;
    std::size_t packets = 0;
    // Ends when the sink returns null, at end of stream or after 10 seconds without a sample.
    while (auto* raw = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND)) {
        auto sample = Ref<GstSample>::adopt(raw);
        GstBuffer* packet = gst_sample_get_buffer(sample.get());
        const Bytes bytes = bytes_of(packet);
        const auto parsed = parse_rtp(bytes);
        // Every packet carries exactly one id 1 element in a 3-word block, so the writer replaced
        // whatever the payloader wrote.
        ASSERT_EQ(parsed.elements.size(), 1u);
        ASSERT_EQ(parsed.elements[0].id, 1);
        ASSERT_EQ(parsed.words, 3u);
        const auto carried = decode_capture_time(parsed.elements[0].data.data());
        // The reader's meta is the packet's last one, whatever the payloader copied before it.
        auto metas = metas_of(packet);
        ASSERT_FALSE(metas.empty());
        EXPECT_EQ(metas.back(), captured(carried));
        // The first byte is widened to 32 bits before shifting by 24, so the shift happens in an
        // unsigned type instead of a promoted int.
        const std::uint32_t rtp_ts =
            (std::uint32_t{bytes[4]} << 24) | (bytes[5] << 16) | (bytes[6] << 8) | bytes[7];
        // Packets of one frame share an RTP timestamp, so grouping by it collects each frame's
        // packets.
        frames[rtp_ts].push_back(parsed.elements[0].data);
        ++packets;
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);

    // One group per frame: six frames must give six distinct RTP timestamps.
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_GT(packets, frames.size()) << "mtu 300 should split frames into several packets";
    std::vector<std::uint64_t> carried;
    for (auto& [rtp_ts, datas] : frames) {
        for (auto& d : datas) EXPECT_EQ(d, datas.front()) << "one frame, one capture time";
        carried.push_back(decode_capture_time(datas.front().data()));
    }
    // The map is ordered by RTP timestamp. Sorting orders the capture times by value, for the
    // comparison with frame k below.
    std::sort(carried.begin(), carried.end());
    for (std::size_t k = 0; k < carried.size(); ++k) {
        // Frame k's capture time is start plus k/30 s: for k = 1 that is start + 33'333'333 ns.
        const std::uint64_t sent = start + gst_util_uint64_scale(k, GST_SECOND, 30);
        // Compared after an encode and decode round trip, because the encoding may lose a
        // nanosecond.
        EXPECT_EQ(carried[k], decode_capture_time(encode_capture_time(sent).data())) << k;
    }
}

} // namespace
} // namespace vv::pipeline
