// SPDX-License-Identifier: MIT
// Whole-stream reconnect (on the bus monitor or a send call's thread) and branch rebuilds.
#include "stream/reconnect.hpp"

#include "common/log.hpp"
#include "stream/start.hpp"

#include "common/thread_name.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/sink_bin.hpp"
#include "stream/bus_monitor.hpp"
#include "whip/negotiate.hpp"
#include "whip/stats.hpp"

#include <algorithm>
#include <chrono>
#include <stop_token>
#include <thread>

namespace vv::stream {

using common::Level;
using common::Target;

namespace {

// Sleeps the delay in slices of at most 100 ms; false when a stop was requested.
bool interruptible_delay(pipeline::Seconds delay, const std::atomic<bool>& stop) {
    if (delay.count() <= 0) return !stop.load();
    auto deadline = std::chrono::steady_clock::now();
    // Huge delays saturate instead of overflowing the clock.
    auto max_wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::hours(24 * 365 * 100));
    auto wait = delay < pipeline::Seconds(max_wait)
                    ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay)
                    : max_wait;
    deadline += wait;
    for (;;) {
        if (stop.load()) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(100)));
    }
    return !stop.load();
}

} // namespace

common::Result<void, common::StreamError> reconnect_stream(RunningStream& running,
                                                           const pipeline::ReconnectPolicy& policy) {
    std::uint32_t attempt = 1;
    const bool unlimited = !policy.max_retries.has_value();
    while (unlimited || attempt <= *policy.max_retries) {
        VV_LOG(Target::Stream, Level::Info, "[stream] reconnecting in {}s (attempt {})",
               common::one_decimal(policy.retry_delay.count()), attempt);
        if (!interruptible_delay(policy.retry_delay, *running.stop_requested)) return {};
        {
            std::lock_guard lock(running.pipeline->mutex); // pipeline lock
            if (running.pipeline->pipeline)
                gst_element_set_state(running.pipeline->pipeline.get(), GST_STATE_NULL);
        }
        auto built = build_pipeline(running.src, running.sinks, running.config);
        if (built) {
            common::Ref<GstElement> old;
            {
                std::lock_guard lock(running.pipeline->mutex); // pipeline lock
                old = std::exchange(running.pipeline->pipeline, std::move(built->pipeline));
                running.pipeline->branches = std::move(built->branches);
            }
            running.encoded_bytes->store(built->encoded_bytes->load());
            VV_LOG(Target::Stream, Level::Info, "[stream] reconnected");
            return {};
        }
        VV_LOG(Target::Stream, Level::Warn, "[stream] reconnect failed: {}",
               built.error().display());
        ++attempt;
    }
    VV_LOG(Target::Stream, Level::Warn, "[stream] max reconnect attempts reached, giving up");
    return common::StreamError::config("max reconnect attempts reached");
}

namespace {

struct BranchRebuildJob {
    args::Sink sink;
    unsigned index = 0;
    args::Codec codec = args::Codec::H264;
    bool live = true;
    std::uint32_t bitrate = 0;
    bool congestion_control = true;
    bool first_whip = false; // only the first WHIP sink drives the encoder
    pipeline::ReconnectPolicy reconnect;
    std::shared_ptr<std::atomic<bool>> stop_requested;
    std::shared_ptr<PipelineSlot> pipeline;
    std::shared_ptr<std::atomic<std::uint64_t>> encoded_bytes;
    std::shared_ptr<BranchStates> states;            // of the pipeline the branch belonged to
    common::WeakRef<GstElement> original_pipeline; // a whole-stream reconnect ends this job
};

using pipeline::StreamLevel;

const char* choose_tee(GstElement* pipeline, const args::Sink& sink) {
    using namespace args::sink;
    const bool raw_kind =
        args::holds<Display>(sink) || args::holds<App>(sink) || args::holds<Fake>(sink);
    const char* first = raw_kind ? pipeline::names::kTeeRaw : pipeline::names::kTeeEnc;
    const char* second = raw_kind ? pipeline::names::kTeeEnc : pipeline::names::kTeeRaw;
    return pipeline::find_element(pipeline, first) ? first : second;
}

// One attempt under the pipeline lock: build, add, link and start the branch.
common::Result<void, common::StreamError> attempt_rebuild(BranchRebuildJob& job,
                                                          GstElement* pipeline) {
    using common::StreamError;
    const char* tee_name = choose_tee(pipeline, job.sink);
    auto tee = pipeline::find_element(pipeline, tee_name);
    if (!tee) return StreamError::config(common::format("tee '{}' not found in pipeline", tee_name));
    const StreamLevel level =
        tee_name == pipeline::names::kTeeRaw ? StreamLevel::Raw : StreamLevel::Encoded;
    auto branch = pipeline::build_branch(job.sink, job.index, level, job.codec, job.live);
    if (!branch) return StreamError::config("failed to build branch: " + branch.error());
    if (!gst_bin_add(GST_BIN(pipeline), branch->get()))
        return StreamError::config("failed to add branch to pipeline: " +
                                   std::string(pipeline::kFailedToAddElement));
    if (auto r = pipeline::link_tee_branch(tee.get(), branch->get()); !r)
        return StreamError::config("failed to link branch to tee: " + r.error());
    if (!gst_element_sync_state_with_parent(branch->get()))
        return StreamError::config("failed to sync branch state");
    return {};
}

// Waits until the rebuilt branch has carried data for a while (long enough for its first key
// frame to reach the sink), until it fails, or until nothing arrived for a few seconds.
// False when it failed meanwhile.
bool await_first_data(GstElement* pipeline, unsigned n, const BranchStates& states,
                      const std::atomic<bool>& stop) {
    using namespace std::chrono;
    constexpr auto kSettle = seconds(2);
    constexpr auto kNoData = seconds(5);
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto branch_name = pipeline::names::branch_name(n);
    if (auto branch = pipeline::find_element(pipeline, branch_name.c_str())) {
        auto pad = common::Ref<GstPad>::adopt(gst_element_get_static_pad(branch.get(), "sink"));
        if (pad)
            gst_pad_add_probe(
                pad.get(),
                static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                             GST_PAD_PROBE_TYPE_BUFFER_LIST),
                [](GstPad*, GstPadProbeInfo*, gpointer d) noexcept {
                    static_cast<std::shared_ptr<std::atomic<bool>>*>(d)->get()->store(true);
                    return GST_PAD_PROBE_REMOVE;
                },
                new std::shared_ptr<std::atomic<bool>>(first),
                [](gpointer d) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(d); });
    }
    const auto start = steady_clock::now();
    std::optional<steady_clock::time_point> data_since;
    for (;;) {
        if (states.get(n) == BranchState::RebuildFailed) return false;
        auto now = steady_clock::now();
        if (!data_since && first->load()) data_since = now;
        if (stop.load() || (data_since && now - *data_since >= kSettle) ||
            (!data_since && now - start >= kNoData))
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
}

void rebuild_branch(BranchRebuildJob job) {
    common::set_thread_name("vv-rebuild");
    const unsigned n = job.index;
    std::uint32_t attempts = 0;
    auto give_up = [&] { job.states->set(n, BranchState::Removed); };
    for (;;) {
        const std::uint32_t attempt = attempts + 1;
        if (job.reconnect.max_retries && attempt > *job.reconnect.max_retries) {
            VV_LOG(Target::Stream, Level::Warn, "[stream] branch {}: max reconnect attempts reached",
                   n);
            return give_up();
        }
        VV_LOG(Target::Stream, Level::Info, "[stream] branch {}: reconnecting in {}s (attempt {})",
               n, common::one_decimal(job.reconnect.retry_delay.count()), attempt);
        if (!interruptible_delay(job.reconnect.retry_delay, *job.stop_requested)) return give_up();

        common::Result<void, common::StreamError> result;
        common::Ref<GstElement> current;
        {
            std::lock_guard lock(job.pipeline->mutex); // pipeline lock
            current = job.pipeline->pipeline.clone();
            if (!current || current.get() != job.original_pipeline.lock().get())
                return; // the whole stream was rebuilt: its branches are new
            job.states->set(n, BranchState::Rebuilding);
            result = attempt_rebuild(job, current.get());
        }
        if (result && args::holds<args::sink::Whip>(job.sink)) {
            auto name = pipeline::names::webrtcbin_name(n);
            auto webrtcbin = pipeline::find_element(current.get(), name.c_str());
            const auto* whip = std::get_if<args::sink::Whip>(&job.sink);
            if (!webrtcbin) {
                result = common::StreamError::whip("webrtcbin '" + name + "' not found after rebuild");
            } else if (auto r = whip::negotiate_whip(webrtcbin.get(), whip->endpoint, whip->token,
                                                     whip->stun_server,
                                                     job.reconnect.disconnect_grace,
                                                     std::stop_token{});
                       !r) {
                result = common::StreamError::whip(r.error());
            } else if (job.congestion_control && job.first_whip) {
                whip::WhipStatsContext ctx;
                ctx.pipeline.set(current.get());
                ctx.webrtcbin.set(webrtcbin.get());
                ctx.encoded_bytes = job.encoded_bytes;
                ctx.bitrate = job.bitrate;
                ctx.codec = job.codec;
                (void)whip::start_whip_stats(std::move(ctx));
            }
        }
        if (result) {
            // A sink that cannot work usually fails on its first data, after the state sync
            // succeeded: that failure still belongs to this attempt.
            if (!await_first_data(current.get(), n, *job.states, *job.stop_requested))
                result = common::StreamError::pipeline(job.states->failure(n));
        }
        if (result) {
            job.states->set(n, BranchState::Healthy);
            VV_LOG(Target::Stream, Level::Info, "[stream] branch {}: reconnected", n);
            return;
        }
        VV_LOG(Target::Stream, Level::Warn, "[stream] branch {}: reconnect failed: {}", n,
               result.error().display());
        {
            std::lock_guard lock(job.pipeline->mutex); // pipeline lock
            if (job.pipeline->pipeline) remove_branch(job.pipeline->pipeline.get(), n);
        }
        attempts = attempt;
    }
}

} // namespace

void start_branch_rebuild(const std::shared_ptr<RunningStream>& running, unsigned index) {
    BranchRebuildJob job;
    job.sink = running->sinks.at(index);
    job.index = index;
    job.codec = running->config.codec;
    job.live = running->live();
    job.bitrate = running->config.bitrate;
    job.congestion_control = running->config.congestion_control;
    for (std::size_t i = 0; i < running->sinks.size(); ++i) {
        if (!args::holds<args::sink::Whip>(running->sinks[i])) continue;
        job.first_whip = i == index;
        break;
    }
    job.reconnect = *running->config.reconnect;
    job.stop_requested = running->stop_requested;
    job.pipeline = running->pipeline;
    job.encoded_bytes = running->encoded_bytes;
    {
        std::lock_guard lock(running->pipeline->mutex); // pipeline lock
        job.states = running->pipeline->branches;
        job.original_pipeline.set(running->pipeline->pipeline.get());
    }
    if (!job.states) job.states = std::make_shared<BranchStates>(running->sinks.size());
    try {
        std::thread(rebuild_branch, std::move(job)).detach();
    } catch (const std::system_error&) {
        VV_LOG(Target::Stream, Level::Warn, "[stream] branch {}: could not start recovery", index);
    }
}

} // namespace vv::stream
