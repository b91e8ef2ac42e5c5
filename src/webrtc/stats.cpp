// SPDX-License-Identifier: MIT
// The statistics thread body. Runs detached on "vv-whip-stats"; webrtcbin answers "get-stats"
// on one of its own threads, and the reply is handed over through a one-shot slot.
#include "webrtc/stats.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "pipeline/element_names.hpp"
#include "webrtc/aimd.hpp"
#include "webrtc/one_shot.hpp"
#include "webrtc/stats_request.hpp"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

namespace vv::webrtc {

using common::Level;
using common::Target;
using namespace std::chrono_literals;

namespace {

// Pause between polling rounds; sleep_unless_stopped returns false on stop, and that ends the
// loop.
constexpr auto kPause = 1s;
// How long a round waits for webrtcbin's get-stats reply before it skips the AIMD step.
constexpr auto kReplyWait = 500ms;
constexpr double kVideoClockKhz = 90.0; // RTP video clock: jitter units per millisecond

using Structure = common::StructurePtr;

// Used only for the exit log line; a value outside the enum reads "Unknown".
const char* state_name(GstState s) {
    switch (s) {
    case GST_STATE_VOID_PENDING: return "VoidPending";
    case GST_STATE_NULL: return "Null";
    case GST_STATE_READY: return "Ready";
    case GST_STATE_PAUSED: return "Paused";
    case GST_STATE_PLAYING: return "Playing";
    }
    return "Unknown";
}

// A missing field reads as 0, so an absent RTT, jitter or loss shows as 0 rather than failing the
// poll.
double double_field(const GstStructure* s, const char* name) {
    double v = 0;
    return gst_structure_get_double(s, name, &v) ? v : 0.0;
}

// Looks up the encoder by name and asks encoder_setting for the property, value and signedness
// that fit the codec and factory. A missing encoder or property leaves the bitrate unchanged.
void write_encoder(GstElement* pipeline, args::Codec codec, std::uint32_t target) {
    auto encoder = common::Ref<GstElement>::adopt(
        gst_bin_get_by_name(GST_BIN(pipeline), pipeline::names::kEncoder));
    if (!encoder) return;
    GstElementFactory* factory = gst_element_get_factory(encoder.get()); // transfer none
    const auto setting = encoder_setting(codec, factory ? GST_OBJECT_NAME(factory) : "", target);
    GParamSpec* pspec =
        g_object_class_find_property(G_OBJECT_GET_CLASS(encoder.get()), setting.property);
    if (!pspec) return; // an encoder without the property keeps its bitrate
    // Converted to the property's own type, so an encoder declaring it differently still works.
    common::Value from;
    common::Value to;
    // The source GValue is int64 or uint64 as the setting says; g_value_transform converts it to
    // the property's type (for example guint). If no conversion exists, nothing is set.
    if (setting.is_signed) {
        g_value_init(from.get(), G_TYPE_INT64);
        g_value_set_int64(from.get(), static_cast<gint64>(setting.value));
    } else {
        g_value_init(from.get(), G_TYPE_UINT64);
        g_value_set_uint64(from.get(), setting.value);
    }
    g_value_init(to.get(), pspec->value_type);
    if (g_value_transform(from.get(), to.get()))
        g_object_set_property(G_OBJECT(encoder.get()), setting.property, to.get());
}

// Each round checks that the pipeline is alive, that webrtcbin still has a parent and that the
// state is at least PAUSED, and exits otherwise. It then measures the bitrate, fetches statistics,
// prefers the receiver's own report, steps AIMD, writes the encoder and publishes.
void run_whip_stats(WhipStatsContext ctx) {
    common::set_thread_name("vv-whip-stats");
    const auto started = AimdClock::now();
    // The last decrease is dated 10 s before the start, or at the start itself when the clock
    // reads less than 10 s, so the time point never goes before the clock's epoch.
    AimdState aimd{ctx.bitrate, ctx.bitrate,
                   started.time_since_epoch() >= 10s ? started - 10s : started};
    // The counter is stream-wide: start from its current value, not 0.
    std::uint64_t previous_bytes = ctx.encoded_bytes ? ctx.encoded_bytes->load() : 0;
    std::uint32_t previous_pli = 0;
    std::uint64_t previous_reports = 0;

    while (sleep_unless_stopped(kPause, ctx.stop)) {
        auto pipeline = ctx.pipeline.lock();
        if (!pipeline) {
            VV_LOG(Target::Stream, Level::Info, "[WHIP stats] pipeline dropped, exiting");
            return;
        }
        // A webrtcbin that is gone, or no longer in a bin, ends the thread; the parent reference
        // is needed only for this check.
        auto webrtcbin = ctx.webrtcbin.lock();
        auto parent =
            webrtcbin
                ? common::Ref<GstObject>::adopt(gst_object_get_parent(GST_OBJECT(webrtcbin.get())))
                : common::Ref<GstObject>();
        if (!parent) {
            VV_LOG(Target::Stream, Level::Info,
                   "[WHIP stats] webrtcbin removed from pipeline, exiting");
            return;
        }
        parent.reset();
        GstState state = GST_STATE_VOID_PENDING;
        // A timeout of 0 does not wait for a pending state change; it reads the current state.
        gst_element_get_state(pipeline.get(), &state, nullptr, 0);
        if (state < GST_STATE_PAUSED) {
            VV_LOG(Target::Stream, Level::Info, "[WHIP stats] pipeline state {}, exiting",
                   state_name(state));
            return;
        }

        // The byte delta of one round, about a second, turned into kbit/s: 250000 bytes gives
        // 2000. A counter that went backwards gives 0.
        const std::uint64_t bytes = ctx.encoded_bytes ? ctx.encoded_bytes->load() : 0;
        const std::uint64_t actual =
            (bytes > previous_bytes ? bytes - previous_bytes : 0) * 8 / 1000;
        previous_bytes = bytes;

        // The SSRC is read and the request sent before the webrtcbin reference is dropped, so no
        // reference is held while waiting.
        const auto ssrc = media_ssrc(webrtcbin.get());
        StatsRequest request(webrtcbin.get());
        webrtcbin.reset();
        std::optional<Structure> reply;
        const auto waited = request.wait(kReplyWait, ctx.stop, reply);
        if (waited == WaitStatus::Stopped) return;
        // A timeout skips the whole round: the previous counters stay as they were, so the next
        // round measures the PLIs and reports since the last one that succeeded.
        if (waited != WaitStatus::Value) {
            VV_LOG(Target::Stream, Level::Warn, "[WHIP stats] get-stats timed out, skipping AIMD");
            continue;
        }

        StatsFigures figures = read_stats_reply(reply->get(), ssrc);
        // The receiver's own report on the video: webrtcbin's statistics show only the latest
        // report block of each receiver, which alternates between the video and its
        // retransmission stream.
        std::optional<ReceiverReports::Latest> own;
        if (ssrc && ctx.receiver) own = ctx.receiver->latest_block(*ssrc);
        if (own) {
            // fraction_lost counts in 256ths: 64 gives 25%. Jitter is in 90 kHz units: 900 gives
            // 10 ms.
            figures.loss_pct = own->block.fraction_lost * 100.0 / 256.0;
            figures.jitter_ms = own->block.jitter / kVideoClockKhz;
        }
        std::uint32_t new_plis = 0;
        if (figures.has_outbound) {
            // A PLI counter that went backwards counts as 0 new PLIs.
            new_plis = figures.pli_count > previous_pli ? figures.pli_count - previous_pli : 0;
            previous_pli = figures.pli_count;
        }
        const auto now = AimdClock::now();
        // The count of blocks about our own SSRC, when there are any; otherwise the count of all
        // report blocks; 0 without a receiver.
        const std::uint64_t reports = own            ? own->count
                                      : ctx.receiver ? ctx.receiver->report_blocks()
                                                     : 0;
        // Without a ReceiverReports every round counts as new; with one, the count must have grown
        // since the last round.
        const bool report_is_new = !ctx.receiver || reports > previous_reports;
        previous_reports = reports;
        // Without a new receiver report the figures are stale: neither step is justified.
        std::optional<std::uint32_t> cap;
        if (ctx.receiver) cap = ctx.receiver->remb_kbps();
        // On a stale round, capped keeps the current target and only applies the REMB cap and the
        // ceiling.
        const AimdDecision d = report_is_new
                                   ? next_target(aimd, {figures.loss_pct, new_plis, now, cap})
                                   : capped(aimd.target, aimd.target, cap, aimd.ceiling);
        if (d.decreased) aimd.last_decrease = now;
        if (!d.log_line.empty()) VV_LOG(Target::Stream, Level::Info, "{}", d.log_line);
        // The encoder is written only when the target changes.
        if (d.target != aimd.target) {
            write_encoder(pipeline.get(), ctx.codec, d.target);
            aimd.target = d.target;
        }
        VV_LOG(Target::Stream, Level::Debug,
               "[WHIP] actual={}kbps target={}kbps rtt={}ms jitter={}ms loss={}% pli+{}", actual,
               aimd.target, common::one_decimal(figures.rtt_ms),
               common::one_decimal(figures.jitter_ms), common::one_decimal(figures.loss_pct),
               new_plis);
        // previous_pli holds the cumulative PLI count by now, not this round's new_plis.
        if (ctx.board)
            ctx.board->publish({aimd.target, actual, figures.rtt_ms, figures.jitter_ms,
                                figures.loss_pct, previous_pli});
    }
}

} // namespace

// Each publish overwrites the last one; latest() returns a copy, or nullopt before the first
// publish.
void WhipStatsBoard::publish(const WhipPoll& poll) {
    std::lock_guard lock(mutex_);
    latest_ = poll;
}

std::optional<WhipPoll> WhipStatsBoard::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

// When the media SSRC is known, only entries with that SSRC count, and the last matching outbound
// and remote-inbound entries win. Without an outbound entry every figure keeps its default and
// has_outbound stays false.
StatsFigures read_stats_reply(const GstStructure* reply, std::optional<std::uint32_t> media_ssrc) {
    StatsFigures f;
    const auto of_media = [&](const GstStructure* s) {
        guint ssrc = 0;
        return !media_ssrc || (gst_structure_get_uint(s, "ssrc", &ssrc) && ssrc == *media_ssrc);
    };
    const GstStructure* outbound = nullptr;
    const GstStructure* remote = nullptr;
    const GstStructure* any_remote = nullptr; // the round trip is the same for every stream
    for (const GstStructure* s : stats_entries(reply)) {
        if (gst_structure_has_name(s, "remote-inbound-rtp")) any_remote = s;
        if (!of_media(s)) continue;
        if (gst_structure_has_name(s, "outbound-rtp"))
            outbound = s;
        else if (gst_structure_has_name(s, "remote-inbound-rtp"))
            remote = s;
    }
    if (!outbound) return f;
    f.has_outbound = true;
    guint pli = 0;
    if (gst_structure_get_uint(outbound, "pli-count", &pli)) f.pli_count = pli;
    // Stats are in seconds and fractions: an RTT of 0.045 gives 45 ms and a fraction-lost of 0.02
    // gives 2%. The media's own remote entry overrides this fallback below.
    if (any_remote) f.rtt_ms = double_field(any_remote, "round-trip-time") * 1000.0;
    if (remote) {
        f.has_remote_inbound = true;
        f.rtt_ms = double_field(remote, "round-trip-time") * 1000.0;
        f.jitter_ms = double_field(remote, "jitter") * 1000.0;
        f.loss_pct = double_field(remote, "fraction-lost") * 100.0;
    }
    return f;
}

std::optional<std::uint32_t> media_ssrc(GstElement* webrtcbin) {
    std::optional<std::uint32_t> found;
    // The sink pads are borrowed under the object lock, and their caps are read only after it is
    // released.
    GST_OBJECT_LOCK(webrtcbin);
    std::vector<common::Ref<GstPad>> pads;
    for (GList* l = webrtcbin->sinkpads; l; l = l->next)
        pads.push_back(common::Ref<GstPad>::borrow(GST_PAD(l->data)));
    GST_OBJECT_UNLOCK(webrtcbin);
    // The first sink pad whose current caps carry "ssrc" wins; pads not yet negotiated are passed
    // over, and nullopt comes back when none has one.
    for (const auto& pad : pads) {
        auto caps = common::Ref<GstCaps>::adopt(gst_pad_get_current_caps(pad.get()));
        guint ssrc = 0;
        if (caps && gst_caps_get_size(caps.get()) > 0 &&
            gst_structure_get_uint(gst_caps_get_structure(caps.get(), 0), "ssrc", &ssrc)) {
            found = ssrc;
            break;
        }
    }
    return found;
}

// The context is moved into the detached thread; failing to create the thread gives false.
bool start_whip_stats(WhipStatsContext ctx) {
    try {
        std::thread(run_whip_stats, std::move(ctx)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace vv::webrtc
