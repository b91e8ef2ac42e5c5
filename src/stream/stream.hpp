// SPDX-License-Identifier: MIT
// The core of Python's Stream: open/close/restart and the monitor-thread handle. Called from
// Python threads with the GIL released; several threads may call at once.
#pragma once

#include "args/types.hpp"
#include "common/result.hpp"
#include "stream/repeated_warnings.hpp"
#include "stream/running_stream.hpp"
#include "stream/stream_stats.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vv::stream {

inline constexpr const char* kStreamNotOpen =
    "stream not open — call open() first or use as a context manager";
inline constexpr const char* kThreadPanicked = "stream thread panicked";
inline constexpr const char* kClosedWhileOpening = "stream closed while opening";
inline constexpr const char* kInheritedStream =
    "stream was opened in another process (before fork()); it cannot be used in this one: "
    "open a new Stream here";

// Failures of Python-facing operations: the RuntimeError text.
using ApiResult = common::Result<void, std::string>;

// Joinable handle of the bus monitor thread; dropping it without join detaches the thread.
class MonitorThread {
  public:
    explicit MonitorThread(std::shared_ptr<RunningStream> running);
    MonitorThread(const MonitorThread&) = delete;
    MonitorThread& operator=(const MonitorThread&) = delete;
    ~MonitorThread();
    bool started() const { return thread_.joinable(); }
    bool finished() const { return state_->done.load(); }
    // Waits without a time limit: the monitor returns within ~10 ms of stop_requested.
    ApiResult join();

  private:
    struct State {
        std::atomic<bool> done{false};
        std::optional<ApiResult> result; // written before `done`
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};

class Stream {
  public:
    Stream(args::Src src, args::SinkSpec sinks, args::StreamOptions options);
    ~Stream(); // sets stop_requested of an open stream, detaches the monitor

    const args::StreamOptions& options() const { return options_; }
    const args::SinkSpec& sinks() const { return sinks_; }
    const args::Src& src() const { return src_; }

    // Builds and starts the pipeline; returns when it plays (and every WHIP sink is connected).
    // A close() meanwhile cancels it: every wait ends within ~0.5 s, what was built is torn
    // down, and the result is kClosedWhileOpening.
    ApiResult open();
    // Stops the stream, and any open() still building, and waits for both to finish.
    ApiResult close();
    // The current running state, or nullptr while closed (and for a stream opened in another
    // process: see inherited()).
    std::shared_ptr<RunningStream> running_stream() const;
    // Whether this stream was opened in the parent of a fork(): its threads and pipeline do not
    // exist here. open() and close() then fail with kInheritedStream; close() forgets it.
    bool inherited() const;
    // True when no monitor thread runs any more (none stored, or it finished).
    bool monitor_done() const;
    // When the monitor has finished, joins it and returns its outcome; nullopt otherwise.
    std::optional<ApiResult> join_monitor_if_finished();
    // A snapshot of the open stream; nullopt while closed. Any thread.
    std::optional<StreamStats> stats() const;
    // The current pipeline as Graphviz DOT text; nullopt while closed. Any thread.
    std::optional<std::string> graph() const;
    // Whether a sink is an encoded application sink (recv_encoded's check).
    bool has_app_encoded_sink() const;

    // What one send did.
    enum class SendOutcome {
        Pushed,  // the frame is in the application source's queue
        Refused, // not open, failed or rebuilding pipeline, no "appsrc", wrong size, push refused
        Full,    // the queue stayed full for the whole wait; nothing was copied
    };
    // What a send pushes: `size` bytes at `bytes`, copied into a new buffer once the frame can
    // go in; or, when `owner` is set, the same bytes handed over without a copy: the buffer
    // wraps them and calls `release(owner)` once GStreamer is done (on any thread). The send
    // clears `owner` when it takes them; until then they stay the caller's.
    struct Payload {
        const void* bytes = nullptr;
        std::size_t size = 0;
        void* owner = nullptr;
        void (*release)(void*) = nullptr;
    };
    // Pushes the payload into "appsrc" (send_frame / send_buffer / send_encoded), waiting at most
    // `wait` for room in its bounded queue. Nothing is copied unless the frame can go in. Reads
    // no bus message: the bus monitor alone handles failures. A stop (close()) ends the wait at
    // once. Without the GIL.
    SendOutcome send(Payload& payload, std::optional<std::uint64_t> timestamp_ns, bool encoded,
                     std::chrono::milliseconds wait);

  private:
    args::Src src_;
    args::SinkSpec sinks_;
    args::StreamOptions options_;

    mutable std::mutex running_mutex_; // the running-state lock; guards: running_, opening_
    std::shared_ptr<RunningStream> running_;
    long opened_in_ = 0; // the process that opened running_ (its id)
    // Streams still being built by open(): close() stops them and waits until they are gone.
    std::vector<std::shared_ptr<RunningStream>> opening_;
    std::condition_variable_any opening_done_;
    mutable std::mutex monitor_mutex_; // the monitor-thread lock; guards: monitor_
    std::unique_ptr<MonitorThread> monitor_;
    // Refused sends of the wrong size: the first of a kind is logged, then a count a second.
    std::mutex send_warnings_mutex_; // guards: send_warnings_
    RepeatedWarnings send_warnings_;
};

// Pulls one sample from the application sink `name` of the running stream, waiting at most
// `timeout_ns`. Takes the pipeline lock only for the look-up. Empty: none in time or no sink.
common::Ref<GstSample> pull_sample(RunningStream& running, const char* name,
                                   std::uint64_t timeout_ns);

// PipelineConfig from options; error is the resolution parse message.
common::Result<pipeline::PipelineConfig, std::string>
make_pipeline_config(const args::StreamOptions& options);
// The sink-list checks, in order; error is a Config StreamError.
common::Result<std::vector<args::Sink>, common::StreamError>
form_sink_list(const args::SinkSpec& sinks);
// Initialises GStreamer once (repeat calls are harmless).
common::Result<void, common::StreamError> ensure_gst_init();

} // namespace vv::stream
