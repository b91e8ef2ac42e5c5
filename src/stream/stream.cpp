// SPDX-License-Identifier: MIT
// Stream core: open/close and the bus monitor handle. Python threads call in without the GIL.
// Lock order: running-state lock -> monitor-thread lock -> pipeline lock.
#include "stream/stream.hpp"

#include "args/resolution.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/thread_name.hpp"
#include "stream/bus_monitor.hpp"
#include "stream/start.hpp"
#include "webrtc/warm_up.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>

namespace vv::stream {

using common::current_process;
using common::err;

namespace {

// The process that initialised GStreamer: a forked child inherits its state but none of its
// threads (thread pools that look idle, but whose threads are gone), so it cannot run streams.
std::atomic<long> g_gst_process{0};

// Keeps what a forked child inherited without touching it: its threads and streaming threads do
// not exist here, so joining or tearing it down would wait for ever.
template <class T> void abandon(T value) { new T(std::move(value)); }

} // namespace

MonitorThread::MonitorThread(std::shared_ptr<RunningStream> running) {
    auto state = state_;
    auto waiters = running->sample_waiters;
    try {
        thread_ = std::thread([state, waiters, running = std::move(running)]() mutable {
            common::set_thread_name("vv-bus");
            try {
                auto r = bus_monitor(std::move(running));
                state->result = r ? ApiResult{} : ApiResult(err(r.error().display()));
            } catch (...) {
                state->result = ApiResult(err(std::string(kThreadPanicked)));
            }
            // The last reference to the stream may be dropped here, tearing it down.
            running.reset();
            state->done.store(true);
            // After `done`: a woken receiver finds the outcome ready.
            waiters->end();
        });
    } catch (const std::system_error&) {
        state_->result = ApiResult(err(std::string("failed to start the bus monitor thread")));
        state_->done.store(true);
        waiters->end();
    }
}

MonitorThread::~MonitorThread() {
    if (thread_.joinable()) thread_.detach();
}

ApiResult MonitorThread::join() {
    if (thread_.joinable()) thread_.join();
    if (!state_->result) return err(std::string(kThreadPanicked));
    return *state_->result;
}

Stream::Stream(args::Src src, args::SinkSpec sinks, args::StreamOptions options)
    : src_(std::move(src)), sinks_(std::move(sinks)), options_(std::move(options)) {}

Stream::~Stream() {
    std::lock_guard lock(running_mutex_); // running-state lock
    if (running_ && opened_in_ != current_process()) {
        abandon(std::move(running_));
        std::lock_guard mlock(monitor_mutex_); // running-state lock -> monitor-thread lock
        abandon(std::move(monitor_));
        return;
    }
    if (running_) running_->request_stop();
    // The monitor handle detaches; the monitor returns within ~10 ms and whoever drops the
    // RunningStream last tears it down.
}

common::Result<pipeline::PipelineConfig, std::string>
make_pipeline_config(const args::StreamOptions& o) {
    pipeline::PipelineConfig c;
    c.fps = o.fps;
    c.crop = o.crop;
    c.bitrate = o.bitrate;
    c.keyframe_interval = o.keyframe_interval;
    c.overlay = o.overlay;
    c.transcode = o.transcode;
    c.congestion_control = o.congestion_control;
    c.codec = o.codec;
    c.encoder_profile = o.encoder_profile;
    c.flip = o.flip;
    if (o.resolution) {
        auto r = args::parse_resolution(*o.resolution);
        if (!r) return r.error();
        c.resolution = *r;
    }
    if (o.reconnect) {
        // The binding layer has checked that both durations are finite and not negative.
        c.reconnect = pipeline::ReconnectPolicy{o.reconnect->max_retries,
                                                pipeline::Seconds(o.reconnect->retry_delay_s),
                                                pipeline::Seconds(o.reconnect->disconnect_grace_s)};
    }
    return c;
}

common::Result<std::vector<args::Sink>, common::StreamError>
form_sink_list(const args::SinkSpec& wanted) {
    if (auto* one = std::get_if<args::Sink>(&wanted)) return std::vector<args::Sink>{*one};
    const auto& list = std::get<std::vector<args::Sink>>(wanted);
    using namespace args::sink;
    if (list.empty()) return common::StreamError::config("sink list is empty");
    std::size_t apps = 0, app_encoded = 0, displays = 0;
    for (const auto& s : list) {
        apps += args::holds<App>(s);
        app_encoded += args::holds<AppEncoded>(s);
        displays += args::holds<Display>(s);
    }
    if (apps > 0 && app_encoded > 0)
        return common::StreamError::config(
            "cannot use both Sink::App and Sink::AppEncoded in multi-sink");
    if (apps + app_encoded >= 2)
        return common::StreamError::config(
            "at most one Sink::App or Sink::AppEncoded allowed in multi-sink");
    if (displays >= 2)
        return common::StreamError::config("at most one Sink::Display allowed in multi-sink");
    return list;
}

common::Result<void, common::StreamError> ensure_gst_init() {
    long initialised_in = 0;
    if (!g_gst_process.compare_exchange_strong(initialised_in, current_process()) &&
        initialised_in != current_process())
        return common::StreamError::gst_init(
            "GStreamer was started in the parent process before fork(), and a forked child "
            "cannot run streams (start it with the 'spawn' or 'forkserver' method, or fork "
            "before the first stream opens)");
    common::GErrorPtr error;
    if (!gst_init_check(nullptr, nullptr, error.out()))
        return common::StreamError::gst_init(error ? error->message : "unknown error");
    return {};
}

ApiResult Stream::open() {
    auto config = make_pipeline_config(options_);
    if (!config) return config.error();
    auto sinks = form_sink_list(sinks_);
    if (!sinks) return sinks.error().display();
    auto running = std::make_shared<RunningStream>();
    running->src = src_;
    running->sinks = std::move(*sinks);
    running->config = std::move(*config);
    {
        std::lock_guard lock(running_mutex_); // running-state lock
        if (running_ && opened_in_ != current_process()) return std::string(kInheritedStream);
        if (running_) return {};
        // From here on close() can stop this build: its stop request ends every wait in it.
        opening_.push_back(running);
    }
    struct Unregister {
        Stream& self;
        const RunningStream* key;
        ~Unregister() {
            {
                std::lock_guard lock(self.running_mutex_); // running-state lock
                std::erase_if(self.opening_, [&](const auto& o) { return o.get() == key; });
            }
            self.opening_done_.notify_all();
        }
    } unregister{*this, running.get()};

    if (auto r = ensure_gst_init(); !r) return r.error().display();
    // The first WHIP stream's one-time DTLS set-up runs beside the build instead of after it.
    if (std::any_of(running->sinks.begin(), running->sinks.end(),
                    [](const args::Sink& s) { return args::holds<args::sink::Whip>(s); }))
        webrtc::start_warm_up();
    auto built =
        build_pipeline(running->src, running->sinks, running->config, running->build_context());
    if (!built) {
        if (running->stop_requested()) return std::string(kClosedWhileOpening);
        return built.error().display();
    }
    running->pipeline->pipeline = std::move(built->pipeline);
    running->pipeline->branches = std::move(built->branches);
    running->pipeline->delivery = std::move(built->delivery);

    std::unique_lock lock(running_mutex_); // running-state lock
    if (running->stop_requested()) {
        // close() came while building: nothing of this open may outlive it.
        lock.unlock();
        (void)teardown(*running);
        return std::string(kClosedWhileOpening);
    }
    if (running_) {
        // Another open() won the race; ours stops at once and is dropped.
        lock.unlock();
        running->request_stop();
        return {};
    }
    // Started under the lock, so that a close() cannot come between storing and starting.
    auto monitor = std::make_unique<MonitorThread>(running);
    running_ = std::move(running);
    opened_in_ = current_process();
    std::lock_guard mlock(monitor_mutex_); // running-state lock -> monitor-thread lock
    monitor_ = std::move(monitor);         // a previous handle is released without joining
    return {};
}

ApiResult Stream::close() {
    std::shared_ptr<RunningStream> running;
    {
        std::unique_lock lock(running_mutex_); // running-state lock
        if (running_ && opened_in_ != current_process()) {
            abandon(std::move(running_));
            std::lock_guard mlock(monitor_mutex_); // running-state lock -> monitor-thread lock
            abandon(std::move(monitor_));
            return std::string(kInheritedStream);
        }
        running = std::move(running_);
        // Stop wins: builds still under way end within ~0.5 s (every wait in them ends on the
        // stop); wait until they have torn down what they built.
        for (const auto& o : opening_) o->request_stop();
        // Bounded all the same: a build step that ignored the stop must not hang close().
        opening_done_.wait_for(lock, std::chrono::seconds(5), [&] { return opening_.empty(); });
    }
    if (!running) return {};
    running->request_stop();
    std::unique_ptr<MonitorThread> monitor;
    {
        std::lock_guard lock(monitor_mutex_); // monitor-thread lock
        monitor = std::move(monitor_);
    }
    if (monitor) {
        if (auto r = monitor->join(); !r) return r; // the last release tears down
    }
    auto r = teardown(*running);
    running->sample_waiters->end(); // the monitor has ended them already, unless it never ran
    if (!r) return r.error().display();
    return {};
}

std::shared_ptr<RunningStream> Stream::running_stream() const {
    std::lock_guard lock(running_mutex_); // running-state lock
    if (opened_in_ != current_process()) return nullptr;
    return running_;
}

bool Stream::inherited() const {
    std::lock_guard lock(running_mutex_); // running-state lock
    return running_ && opened_in_ != current_process();
}

bool Stream::monitor_done() const {
    std::lock_guard lock(monitor_mutex_); // monitor-thread lock
    return !monitor_ || monitor_->finished();
}

std::optional<ApiResult> Stream::join_monitor_if_finished() {
    std::unique_ptr<MonitorThread> monitor;
    {
        std::lock_guard lock(monitor_mutex_); // monitor-thread lock
        if (!monitor_ || !monitor_->finished()) return std::nullopt;
        monitor = std::move(monitor_);
    }
    return monitor->join();
}

std::optional<StreamStats> Stream::stats() const {
    auto running = running_stream();
    if (!running) return std::nullopt;
    return snapshot(*running);
}

std::optional<std::string> Stream::graph() const {
    auto running = running_stream();
    if (!running) return std::nullopt;
    return pipeline_graph(*running);
}

bool Stream::has_app_encoded_sink() const {
    if (auto* one = std::get_if<args::Sink>(&sinks_))
        return args::holds<args::sink::AppEncoded>(*one);
    for (const auto& s : std::get<std::vector<args::Sink>>(sinks_))
        if (args::holds<args::sink::AppEncoded>(s)) return true;
    return false;
}

} // namespace vv::stream
