// SPDX-License-Identifier: MIT
// Branch recovery. The sync handler runs on whichever thread posts a message: it never blocks
// beyond the records' mutex and never changes element state. Removal runs on the bus monitor,
// rebuilds on their own detached "vv-rebuild" threads, which hold only shared records and a
// weak reference to the pipeline they serve.
#include "stream/branch_recovery.hpp"

#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "common/stop_wait.hpp"
#include "common/thread_name.hpp"
#include "pipeline/branch.hpp"
#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "stream/bus_monitor.hpp"
#include "stream/running_stream.hpp"
#include "stream/start.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace vv::stream {

using common::Level;
using common::Ref;
using common::StreamError;
using common::Target;

const char* state_name(BranchState s) {
    switch (s) {
    case BranchState::Streaming: return "streaming";
    case BranchState::Isolated:
    case BranchState::Removed: return "removed";
    case BranchState::Rebuilding:
    case BranchState::RebuildFailed: return "rebuilding";
    case BranchState::GivenUp: return "given up";
    }
    return "removed";
}

Branches::Branches(std::size_t sink_count, std::vector<Ref<GstElement>> bins)
    : sink_count_(sink_count), records_(sink_count) {
    for (std::size_t i = 0; i < bins.size() && i < sink_count; ++i)
        records_[i].bin = std::move(bins[i]);
}

Ref<GstElement> Branches::bin(unsigned index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].bin.clone() : Ref<GstElement>{};
}

Ref<GstElement> Branches::take_bin(unsigned index) {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? std::move(records_[index].bin) : Ref<GstElement>{};
}

void Branches::set_bin(unsigned index, Ref<GstElement> bin) {
    std::lock_guard lock(mutex_);
    if (index < records_.size()) records_[index].bin = std::move(bin);
}

BranchState Branches::state(unsigned index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].state : BranchState::Removed;
}

unsigned Branches::attempts(unsigned index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].attempts : 0;
}

void Branches::set_attempts(unsigned index, unsigned attempts) {
    std::lock_guard lock(mutex_);
    if (index < records_.size()) records_[index].attempts = attempts;
}

BranchState Branches::mark_failed(unsigned index, std::string error_text) {
    std::lock_guard lock(mutex_);
    if (index >= records_.size()) return BranchState::Removed;
    auto& r = records_[index];
    r.failure = std::move(error_text);
    const BranchState before = r.state;
    if (r.state == BranchState::Streaming) r.state = BranchState::Isolated;
    if (r.state == BranchState::Rebuilding) r.state = BranchState::RebuildFailed;
    return before;
}

std::string Branches::failure(unsigned index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].failure : std::string();
}

bool Branches::transition(unsigned index, std::initializer_list<BranchState> from, BranchState to) {
    std::lock_guard lock(mutex_);
    if (index >= records_.size()) return false;
    auto& s = records_[index].state;
    for (BranchState f : from)
        if (s == f) {
            s = to;
            return true;
        }
    return false;
}

bool Branches::claim_removal(unsigned index, bool rebuild) {
    using S = BranchState;
    return transition(index, {S::Streaming, S::Isolated}, rebuild ? S::Rebuilding : S::Removed);
}

bool Branches::begin_attempt(unsigned index) {
    using S = BranchState;
    return transition(index, {S::Rebuilding, S::RebuildFailed}, S::Rebuilding);
}

bool Branches::finish_rebuild(unsigned index) {
    return transition(index, {BranchState::Rebuilding}, BranchState::Streaming);
}

bool Branches::give_up(unsigned index) {
    using S = BranchState;
    return transition(index, {S::Rebuilding, S::RebuildFailed}, S::GivenUp);
}

void Branches::set_session(unsigned index, webrtc::Negotiated negotiated) {
    std::lock_guard lock(mutex_);
    if (index >= records_.size()) return;
    records_[index].session = std::move(negotiated.session);
    records_[index].receiver = std::move(negotiated.receiver);
    records_[index].endpoint_ice_servers = std::move(negotiated.endpoint_ice_servers);
}

std::optional<webrtc::WhipSession> Branches::take_session(unsigned index) {
    std::lock_guard lock(mutex_);
    if (index >= records_.size()) return std::nullopt;
    return std::exchange(records_[index].session, std::nullopt);
}

void Branches::set_source_session(webrtc::WhipSession session) {
    std::lock_guard lock(mutex_);
    source_session_ = std::move(session);
}

std::vector<webrtc::WhipSession> Branches::take_sessions() {
    std::lock_guard lock(mutex_);
    std::vector<webrtc::WhipSession> out;
    if (source_session_) out.push_back(*std::exchange(source_session_, std::nullopt));
    for (auto& r : records_)
        if (r.session) out.push_back(*std::exchange(r.session, std::nullopt));
    return out;
}

std::vector<args::IceServer> Branches::endpoint_ice_servers(unsigned index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].endpoint_ice_servers
                                   : std::vector<args::IceServer>{};
}

std::shared_ptr<const webrtc::ReceiverReports> Branches::receiver(unsigned index) const {
    std::lock_guard lock(mutex_);
    return index < records_.size() ? records_[index].receiver : nullptr;
}

BranchAncestor find_branch_ancestor(GstObject* object) {
    auto obj = Ref<GstObject>::borrow(object);
    const auto prefix_len = std::strlen(pipeline::names::kBranchPrefix);
    while (obj) {
        const char* name = GST_OBJECT_NAME(obj.get());
        if (name && std::strlen(name) > prefix_len &&
            std::strncmp(name, pipeline::names::kBranchPrefix, prefix_len) == 0)
            return {std::move(obj), parse_branch_index(name)};
        obj = Ref<GstObject>::adopt(gst_object_get_parent(obj.get()));
    }
    return {};
}

namespace {

struct SyncContext {
    std::shared_ptr<Branches> branches;
};

// Drops everything entering an isolated branch, so the tee never sees its flow error.
void isolate(GstElement* branch) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(branch, "sink"));
    if (!pad) return;
    gst_pad_add_probe(
        pad.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo*, gpointer) noexcept { return GST_PAD_PROBE_DROP; }, nullptr,
        nullptr);
}

GstBusSyncReply on_message(GstBus*, GstMessage* message, gpointer data) noexcept {
    if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_PASS;
    auto& branches = *static_cast<SyncContext*>(data)->branches;
    auto found = find_branch_ancestor(GST_MESSAGE_SRC(message));
    if (!found.index || *found.index >= branches.size()) return GST_BUS_PASS;
    const BranchState before = branches.mark_failed(*found.index, error_message_text(message));
    // The branch the assembly built for that index, never the element that carries the name:
    // a source may contain an element named like a branch.
    if (before == BranchState::Streaming || before == BranchState::Rebuilding)
        if (auto bin = branches.bin(*found.index)) isolate(bin.get());
    return GST_BUS_PASS; // the bus monitor still sees the message
}

} // namespace

void install_branch_isolation(GstElement* pipeline, std::shared_ptr<Branches> branches) {
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), on_message, new SyncContext{std::move(branches)},
                             [](gpointer d) { delete static_cast<SyncContext*>(d); });
}

void remove_branch(GstElement* pipeline, GstElement* branch) {
    auto sink = Ref<GstPad>::adopt(gst_element_get_static_pad(branch, "sink"));
    if (sink) {
        if (auto peer = Ref<GstPad>::adopt(gst_pad_get_peer(sink.get()))) {
            gst_pad_unlink(peer.get(), sink.get());
            if (auto tee = Ref<GstElement>::adopt(gst_pad_get_parent_element(peer.get())))
                gst_element_release_request_pad(tee.get(), peer.get());
        }
    }
    gst_element_set_state(branch, GST_STATE_NULL);
    Ref<GstObject> parent = Ref<GstObject>::adopt(gst_object_get_parent(GST_OBJECT(branch)));
    if (parent && parent.get() == GST_OBJECT(pipeline)) gst_bin_remove(GST_BIN(pipeline), branch);
}

namespace {

// Removes branch `index` of `pipeline` (the pipeline its records belong to).
void remove_recorded_branch(PipelineSlot& slot, GstElement* pipeline, Branches& branches,
                            unsigned index) {
    Ref<GstElement> bin;
    {
        std::lock_guard lock(slot.mutex); // pipeline lock: structural changes one at a time
        bin = branches.take_bin(index);
    }
    if (bin) remove_branch(pipeline, bin.get());
}

// The inputs of one rebuild thread, copied or shared when the bus monitor starts it.
struct BranchRebuildJob {
    args::Sink sink;
    unsigned index = 0;
    pipeline::PipelineConfig config;
    bool live = true;
    bool drives_encoder = false; // the first WHIP sink: its statistics steer the encoder
    webrtc::CapsWait caps_wait;  // how long the offer may wait for the source's first frame
    std::stop_token stop;
    std::shared_ptr<PipelineSlot> slot;
    std::shared_ptr<Branches> branches;   // records of the pipeline the branch belongs to
    common::WeakRef<GstElement> pipeline; // that pipeline; a whole-stream rebuild ends the job
    BuildContext context;
};

using Attempt = common::Result<void, StreamError>;

// Builds the branch outside the lock (a window sink checks its display, which may take a
// while), then adds, starts and links it under the pipeline lock.
Attempt attach_rebuilt_branch(BranchRebuildJob& job, GstElement* pipeline) {
    const char* tee_name = pipeline::choose_tee(pipeline, job.sink);
    auto tee = pipeline::find_element(pipeline, tee_name);
    if (!tee)
        return StreamError::config(common::format("tee '{}' not found in pipeline", tee_name));
    auto branch = pipeline::build_branch(job.sink, job.index, pipeline::tee_level(tee_name),
                                         job.config.codec, job.live);
    if (!branch) return StreamError::config("failed to build branch: " + branch.error());
    // A rebuilt application sink wakes the receivers that wait on the stream.
    watch_app_sinks(branch->get(), job.context.sample_waiters);

    {
        std::lock_guard lock(job.slot->mutex); // pipeline lock
        if (job.slot->pipeline.get() != pipeline || job.slot->health == Health::Closed)
            return StreamError::config("pipeline replaced");
        if (!gst_bin_add(GST_BIN(pipeline), branch->get()))
            return StreamError::config("failed to add branch to pipeline: " +
                                       std::string(pipeline::kFailedToAddElement));
        job.branches->set_bin(job.index, branch->clone());
        if (auto r = pipeline::link_tee_branch(tee.get(), branch->get()); !r)
            return StreamError::config("failed to link branch to tee: " + r.error());
    }
    // Started without the lock: a window sink may take a second to open its display, and
    // close() must not wait for that.
    const bool synced = gst_element_sync_state_with_parent(branch->get());
    bool still_current = false;
    {
        std::lock_guard lock(job.slot->mutex); // pipeline lock
        still_current = job.slot->pipeline.get() == pipeline && job.slot->health != Health::Closed;
    }
    // A teardown or whole-stream reconnect that came meanwhile may have set the pipeline to
    // NULL before this branch started: it must not be left playing there.
    if (!still_current) {
        gst_element_set_state(branch->get(), GST_STATE_NULL);
        return StreamError::config("pipeline replaced");
    }
    if (!synced) return StreamError::config("failed to sync branch state");
    return {};
}

Attempt negotiate_rebuilt(BranchRebuildJob& job, GstElement* pipeline) {
    const auto* whip = std::get_if<args::sink::Whip>(&job.sink);
    if (!whip) return {};
    auto name = pipeline::names::webrtcbin_name(job.index);
    auto webrtcbin = pipeline::find_element(pipeline, name.c_str());
    if (!webrtcbin) return StreamError::whip("webrtcbin '" + name + "' not found after rebuild");
    const auto grace =
        job.config.reconnect ? job.config.reconnect->disconnect_grace : pipeline::Seconds{2.0};
    // No lock is held here: a negotiation may take up to 50 s, and ends at once on stop.
    auto negotiated =
        webrtc::negotiate_whip(webrtcbin.get(), whip->endpoint, whip->token,
                               webrtc::ice_config_of(*whip), grace, job.caps_wait, job.stop);
    if (!negotiated) return StreamError::whip(negotiated.error());
    auto receiver = negotiated->receiver;
    job.branches->set_session(job.index, std::move(*negotiated));
    // Only the first WHIP sink steers the encoder: two threads would fight over it.
    if (job.drives_encoder)
        start_whip_stats_for(pipeline, webrtcbin.get(), std::move(receiver), job.config,
                             job.context);
    return {};
}

// A sink that cannot work usually fails on its first data, after its state change succeeded:
// that failure still belongs to this attempt. Waits until the branch has carried data for a
// while (long enough for its first key frame to reach the sink), fails, or got nothing for a
// few seconds. False when it failed meanwhile; a stop ends the wait at once.
bool await_first_data(const BranchRebuildJob& job) {
    using namespace std::chrono;
    constexpr auto kSettle = seconds(2);
    constexpr auto kNoData = seconds(5);
    auto first = std::make_shared<std::atomic<bool>>(false);
    if (auto bin = job.branches->bin(job.index)) {
        auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(bin.get(), "sink"));
        if (pad)
            common::add_pad_probe(pad.get(), common::kBufferOrListProbe, [first](GstPadProbeInfo*) {
                first->store(true);
                return GST_PAD_PROBE_REMOVE;
            });
    }
    const auto start = steady_clock::now();
    std::optional<steady_clock::time_point> data_since;
    for (;;) {
        if (job.branches->state(job.index) == BranchState::RebuildFailed) return false;
        const auto now = steady_clock::now();
        if (!data_since && first->load()) data_since = now;
        if ((data_since && now - *data_since >= kSettle) || (!data_since && now - start >= kNoData))
            return true;
        if (!common::sleep_unless_stopped(job.stop, milliseconds(20))) return true;
    }
}

// True while this job's pipeline is still the stream's current one.
Ref<GstElement> current_pipeline(const BranchRebuildJob& job) {
    auto pipeline = job.pipeline.lock();
    if (!pipeline) return {};
    std::lock_guard lock(job.slot->mutex); // pipeline lock
    if (job.slot->pipeline.get() != pipeline.get() || job.slot->health == Health::Closed) return {};
    return pipeline;
}

void rebuild_branch(BranchRebuildJob job) {
    common::set_thread_name("vv-rebuild");
    const unsigned n = job.index;
    const auto& policy = *job.config.reconnect;
    for (;;) {
        const unsigned attempt = job.branches->attempts(n) + 1;
        if (policy.max_retries && attempt > *policy.max_retries) {
            VV_LOG(Target::Stream, Level::Warn,
                   "[stream] branch {}: max reconnect attempts reached", n);
            job.branches->give_up(n);
            return;
        }
        VV_LOG(Target::Stream, Level::Info, "[stream] branch {}: reconnecting in {}s (attempt {})",
               n, common::one_decimal(policy.retry_delay.count()), attempt);
        // A stop, or a whole-stream rebuild that replaced the pipeline, ends the job quietly.
        if (!common::sleep_unless_stopped(job.stop, policy.retry_delay)) return;
        auto pipeline = current_pipeline(job);
        if (!pipeline) return;
        // A server that allows one publisher per stream would refuse the new session.
        if (auto old = job.branches->take_session(n)) webrtc::end_session(*old, job.stop);
        if (!job.branches->begin_attempt(n)) return; // the branch is no longer ours to rebuild

        Attempt result = attach_rebuilt_branch(job, pipeline.get());
        if (result) result = negotiate_rebuilt(job, pipeline.get());
        if (result && !await_first_data(job))
            result = StreamError::pipeline(job.branches->failure(n));
        if (job.stop.stop_requested()) return;
        // Only a branch that is still the attempt's own becomes healthy: an error recorded after
        // the wait above makes this attempt a failed one.
        if (result && !job.branches->finish_rebuild(n))
            result = StreamError::pipeline(job.branches->failure(n));
        if (result) {
            job.branches->set_attempts(n, 0);
            VV_LOG(Target::Stream, Level::Info, "[stream] branch {}: reconnected", n);
            return;
        }
        VV_LOG(Target::Stream, Level::Warn, "[stream] branch {}: reconnect failed: {}", n,
               result.error().display());
        // Clear what this attempt added, in the pipeline the attempt built into.
        remove_recorded_branch(*job.slot, pipeline.get(), *job.branches, n);
        job.branches->set_attempts(n, attempt);
    }
}

void start_branch_rebuild(const std::shared_ptr<RunningStream>& running, GstElement* pipeline,
                          std::shared_ptr<Branches> branches, unsigned index) {
    BranchRebuildJob job;
    job.sink = running->sinks.at(index);
    job.index = index;
    job.config = running->config;
    job.live = running->live();
    job.drives_encoder = running->first_whip_index() == index;
    job.caps_wait = caps_wait_for(running->src);
    job.stop = running->stop.get_token();
    job.slot = running->pipeline;
    job.branches = std::move(branches);
    job.pipeline.set(pipeline);
    job.context = running->build_context();
    try {
        std::thread(rebuild_branch, std::move(job)).detach();
    } catch (const std::system_error&) {
        VV_LOG(Target::Stream, Level::Warn, "[stream] branch {}: could not start recovery", index);
    }
}

} // namespace

void handle_branch_error(const std::shared_ptr<RunningStream>& running, unsigned n,
                         const std::string& text) {
    // An index past the sink list can only come from a user's element named like a branch:
    // there is nothing of ours to remove or rebuild.
    if (n >= running->sinks.size()) {
        VV_LOG(Target::Stream, Level::Warn, "[stream] error in unknown branch {}: {}", n, text);
        return;
    }
    Ref<GstElement> pipeline;
    std::shared_ptr<Branches> branches;
    {
        std::lock_guard lock(running->pipeline->mutex); // pipeline lock
        pipeline = running->pipeline->pipeline.clone();
        branches = running->pipeline->branches;
    }
    if (!pipeline || !branches) return;
    const bool rebuild = running->config.reconnect.has_value();
    // One recovery per branch: only the first error of a streaming branch removes it; errors of
    // a branch already removed, or owned by a rebuild attempt, are only logged.
    if (!branches->claim_removal(n, rebuild)) {
        VV_LOG(Target::Stream, Level::Debug,
               "[stream] branch {} error ignored (removed or being rebuilt): {}", n, text);
        return;
    }
    VV_LOG(Target::Stream, Level::Warn, "[stream] branch {} error, removing: {}", n, text);
    remove_recorded_branch(*running->pipeline, pipeline.get(), *branches, n);
    if (rebuild) start_branch_rebuild(running, pipeline.get(), std::move(branches), n);
}

} // namespace vv::stream
