// SPDX-License-Identifier: MIT
// The capture-time probes: they stamp, relay, read and rewrite the "timestamp/x-ntp" reference
// timestamp. Installers run on the building thread; each probe runs on the streaming thread of
// its pad, never blocks beyond a short mutex, and lets every buffer pass.
#include "pipeline/timestamps/probes.hpp"

#include "common/clock.hpp"
#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "common/probe_buffers.hpp"
#include "pipeline/timestamps/rtp_extension.hpp"

#include <atomic>
#include <gst/rtp/gstrtpbuffer.h>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace vv::pipeline {

namespace {

using common::Ref;

constexpr std::string_view kWallClockFallbackWarning =
    "send_frame called without timestamp_ns — falling back to wall clock. Pass timestamp_ns to "
    "send_frame for accurate timestamps.";

constexpr std::uint64_t kNsPerSecond = 1'000'000'000ULL;

// Payloaders push whole access units as buffer lists, so every probe sees lists as well.
constexpr auto kBufferProbe =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

using common::buffer_count;
using common::BufferSlot;
using common::for_each_buffer;
using common::is_list;

// The state is owned by the probe and deleted when GStreamer removes it (pad disposal or
// GST_PAD_PROBE_REMOVE). Only allocation or mutex failures can throw; the buffer still passes.
template <class State, GstPadProbeReturn (*Fn)(GstPadProbeInfo*, State&)>
void install(GstPad* pad, std::unique_ptr<State> state) {
    common::add_pad_probe(pad, kBufferProbe, [state = std::move(state)](GstPadProbeInfo* info) {
        // A call without data (possible on pull-mode pads) has nothing to
        // stamp.
        if (GST_PAD_PROBE_INFO_DATA(info) == nullptr) return GST_PAD_PROBE_OK;
        return Fn(info, *state);
    });
}

Ref<GstPad> static_pad(GstElement* element, const char* name) {
    if (element == nullptr) return {};
    return Ref<GstPad>::adopt(gst_element_get_static_pad(element, name));
}

// Installs Fn on the element's static pad `pad_name`; an element without it gets no probe.
template <class State, GstPadProbeReturn (*Fn)(GstPadProbeInfo*, State&)>
void install_on(GstElement* element, const char* pad_name, std::unique_ptr<State> state) {
    auto pad = static_pad(element, pad_name);
    if (!pad) {
        VV_LOG(common::Target::Pipeline, common::Level::Debug,
               "no '{}' pad on {}: timestamp probe not installed", pad_name,
               element ? GST_ELEMENT_NAME(element) : "(null)");
        return;
    }
    install<State, Fn>(pad.get(), std::move(state));
}

struct NoState {};

// --- PTS reference -------------------------------------------------------------------------

GstPadProbeReturn on_pts_reference(GstPadProbeInfo* info, NoState&) {
    for_each_buffer(info, [](BufferSlot& slot) {
        const GstClockTime pts = GST_BUFFER_PTS(slot.get());
        if (GST_CLOCK_TIME_IS_VALID(pts))
            attach_reference_timestamp(slot.writable(), pts, TimestampSource::Capture);
    });
    return GST_PAD_PROBE_OK;
}

// --- Wall-clock fallback -------------------------------------------------------------------

struct FallbackState {
    explicit FallbackState(bool warn) : warn_once(warn) {}
    const bool warn_once;
    std::atomic<bool> warned{false};
};

GstPadProbeReturn on_wallclock_fallback(GstPadProbeInfo* info, FallbackState& state) {
    for_each_buffer(info, [&state](BufferSlot& slot) {
        if (reference_timestamp(slot.get())) return;
        // The exchange makes the warning once-only even with concurrent streaming threads.
        if (state.warn_once && !state.warned.exchange(true)) {
            VV_LOG(common::Target::Pipeline, common::Level::Warn, kWallClockFallbackWarning);
        }
        attach_reference_timestamp(slot.writable(), common::wall_clock_ns(),
                                   TimestampSource::Arrival);
    });
    return GST_PAD_PROBE_OK;
}

// --- Start offset --------------------------------------------------------------------------

struct StartOffsetState {
    std::uint64_t start_ns;
};

GstPadProbeReturn on_start_offset(GstPadProbeInfo* info, StartOffsetState& state) {
    for_each_buffer(info, [&state](BufferSlot& slot) {
        if (reference_timestamp(slot.get())) return;
        const GstClockTime pts = GST_BUFFER_PTS(slot.get());
        const std::uint64_t offset = GST_CLOCK_TIME_IS_VALID(pts) ? pts : 0;
        // Saturate below GST_CLOCK_TIME_NONE so an absurd start never wraps to an early time.
        constexpr std::uint64_t kLatest = std::numeric_limits<std::uint64_t>::max() - 1;
        const std::uint64_t ts =
            offset > kLatest - state.start_ns ? kLatest : state.start_ns + offset;
        attach_reference_timestamp(slot.writable(), ts, TimestampSource::Capture);
    });
    return GST_PAD_PROBE_OK;
}

// --- Relay ---------------------------------------------------------------------------------

struct RelayEntry {
    Ref<GstCaps> caps;
    std::uint64_t ts;
};

struct RelayState {
    std::mutex mutex;
    std::vector<RelayEntry> entries; // guarded by mutex: the metas of the latest input buffer
};
using SharedRelay = std::shared_ptr<RelayState>;

std::vector<RelayEntry> collect_reference_metas(GstBuffer* buffer) {
    std::vector<RelayEntry> out;
    gpointer iter = nullptr;
    while (GstMeta* meta = gst_buffer_iterate_meta_filtered(
               buffer, &iter, GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
        auto* ref = reinterpret_cast<GstReferenceTimestampMeta*>(meta);
        if (ref->reference == nullptr) continue;
        // Caps inside a meta are never modified, so a reference is as good as a deep copy and
        // keeps the pointer identity that makes reference_timestamp's fast path hit.
        out.push_back({Ref<GstCaps>::borrow(ref->reference), ref->timestamp});
    }
    return out;
}

GstPadProbeReturn on_relay_sink(GstPadProbeInfo* info, SharedRelay& relay) {
    const guint n = buffer_count(info);
    if (n == 0) return GST_PAD_PROBE_OK;
    // Every input replaces the list, so of a buffer list only the last buffer's metas remain.
    BufferSlot last(info, n - 1, is_list(info));
    auto collected = collect_reference_metas(last.get());
    {
        std::lock_guard lock(relay->mutex);
        relay->entries.swap(collected);
    }
    // `collected` now holds the previous entries; their caps are released here, unlocked.
    return GST_PAD_PROBE_OK;
}

GstPadProbeReturn on_relay_src(GstPadProbeInfo* info, SharedRelay& relay) {
    std::lock_guard lock(relay->mutex);
    if (relay->entries.empty()) return GST_PAD_PROBE_OK;
    for_each_buffer(info, [&relay](BufferSlot& slot) {
        GstBuffer* buffer = slot.writable();
        for (const auto& entry : relay->entries) {
            gst_buffer_add_reference_timestamp_meta(buffer, entry.caps.get(), entry.ts,
                                                    GST_CLOCK_TIME_NONE);
        }
    });
    return GST_PAD_PROBE_OK;
}

// --- RTP extension writer ------------------------------------------------------------------

struct WriterState {
    explicit WriterState(bool rewrite) : rewrite_pts(rewrite) {}
    const bool rewrite_pts;
    std::mutex mutex;
    std::optional<std::uint64_t> ts; // guarded by mutex: capture time of the latest input
};
using SharedWriter = std::shared_ptr<WriterState>;

GstPadProbeReturn on_writer_sink(GstPadProbeInfo* info, SharedWriter& writer) {
    for_each_buffer(info, [&writer](BufferSlot& slot) {
        const auto ts = reference_timestamp(slot.get());
        // An absent-time meta would leave the payloader without a PTS; keep the original then.
        if (writer->rewrite_pts && ts && GST_CLOCK_TIME_IS_VALID(*ts) &&
            GST_BUFFER_PTS(slot.get()) != *ts) {
            GST_BUFFER_PTS(slot.writable()) = *ts;
        }
        std::lock_guard lock(writer->mutex);
        writer->ts = ts;
    });
    return GST_PAD_PROBE_OK;
}

// Replaces any header extension of a writable RTP packet with the one element ID 1. A buffer
// that is not a valid RTP packet is left as it is.
void write_capture_time(GstBuffer* buffer, const std::array<std::uint8_t, 8>& bytes) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READWRITE, &rtp)) return;
    if (gst_rtp_buffer_get_extension(&rtp)) gst_rtp_buffer_remove_extension_data(&rtp);
    gst_rtp_buffer_add_extension_onebyte_header(&rtp, kCaptureTimeExtensionId, bytes.data(),
                                                static_cast<guint>(bytes.size()));
    gst_rtp_buffer_unmap(&rtp);
}

GstPadProbeReturn on_writer_src(GstPadProbeInfo* info, SharedWriter& writer) {
    std::optional<std::uint64_t> stored;
    {
        std::lock_guard lock(writer->mutex);
        stored = writer->ts;
    }
    // One value per push: all packets of an access unit carry the same capture time.
    const auto bytes = encode_capture_time(stored ? *stored : common::wall_clock_ns());
    for_each_buffer(info,
                    [&bytes](BufferSlot& slot) { write_capture_time(slot.writable(), bytes); });
    return GST_PAD_PROBE_OK;
}

// --- Creation time -------------------------------------------------------------------------

struct CreationTimeState {
    explicit CreationTimeState(GstElement* element) : muxer(element) {}
    common::WeakRef<GstElement> muxer;
};

// Muxers declare "creation-time" either as a GstDateTime or as a GLib GDateTime; the value
// is set through whichever type the property has.
void set_creation_time(GstElement* muxer, std::uint64_t ts) {
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(muxer), "creation-time");
    if (pspec == nullptr) return;
    const auto seconds = static_cast<gint64>(ts / kNsPerSecond);
    const GType type = G_PARAM_SPEC_VALUE_TYPE(pspec);
    if (type == GST_TYPE_DATE_TIME) {
        auto when = Ref<GstDateTime>::adopt(gst_date_time_new_from_unix_epoch_utc(seconds));
        if (when) g_object_set(muxer, "creation-time", when.get(), nullptr);
    } else if (type == G_TYPE_DATE_TIME) {
        common::DateTimePtr when(g_date_time_new_from_unix_utc(seconds));
        if (when) g_object_set(muxer, "creation-time", when.get(), nullptr);
    }
}

GstPadProbeReturn on_creation_time(GstPadProbeInfo* info, CreationTimeState& state) {
    if (buffer_count(info) == 0) return GST_PAD_PROBE_OK; // an empty list is no first buffer
    BufferSlot first(info, 0, is_list(info));
    if (auto muxer = state.muxer.lock()) {
        if (auto ts = reference_timestamp(first.get())) set_creation_time(muxer.get(), *ts);
    }
    // Later buffers never change the creation time, stamped or not.
    return GST_PAD_PROBE_REMOVE;
}

} // namespace

void add_pts_reference_probe(GstElement* element) {
    install_on<NoState, on_pts_reference>(element, "src", std::make_unique<NoState>());
}

void add_wallclock_fallback_probe(GstElement* element, bool warn_once) {
    install_on<FallbackState, on_wallclock_fallback>(element, "src",
                                                     std::make_unique<FallbackState>(warn_once));
}

void add_start_offset_probe(GstElement* element, std::uint64_t start_ns) {
    install_on<StartOffsetState, on_start_offset>(
        element, "src", std::make_unique<StartOffsetState>(StartOffsetState{start_ns}));
}

void add_depayloader_relay(GstElement* element) {
    auto sink = static_pad(element, "sink");
    if (!sink) sink = static_pad(element, "video_sink");
    auto src = static_pad(element, "src");
    if (!sink || !src) {
        VV_LOG(common::Target::Pipeline, common::Level::Debug,
               "{} lacks a sink or src pad: timestamp relay not installed",
               element ? GST_ELEMENT_NAME(element) : "(null)");
        return;
    }
    // Both halves share the list; each probe owns one shared_ptr, so the list lives until the
    // later of the two pads drops its probe.
    auto relay = std::make_shared<RelayState>();
    install<SharedRelay, on_relay_sink>(sink.get(), std::make_unique<SharedRelay>(relay));
    install<SharedRelay, on_relay_src>(src.get(), std::make_unique<SharedRelay>(relay));
}

void add_rtp_extension_writer(GstElement* payloader, bool rewrite_pts) {
    auto sink = static_pad(payloader, "sink");
    auto src = static_pad(payloader, "src");
    if (!sink || !src) {
        VV_LOG(common::Target::Pipeline, common::Level::Debug,
               "{} lacks a sink or src pad: capture-time writer not installed",
               payloader ? GST_ELEMENT_NAME(payloader) : "(null)");
        return;
    }
    auto writer = std::make_shared<WriterState>(rewrite_pts);
    install<SharedWriter, on_writer_sink>(sink.get(), std::make_unique<SharedWriter>(writer));
    install<SharedWriter, on_writer_src>(src.get(), std::make_unique<SharedWriter>(writer));
}

void add_creation_time_probe(GstPad* pad, GstElement* muxer) {
    if (pad == nullptr || muxer == nullptr) return;
    install<CreationTimeState, on_creation_time>(pad, std::make_unique<CreationTimeState>(muxer));
}

} // namespace vv::pipeline
