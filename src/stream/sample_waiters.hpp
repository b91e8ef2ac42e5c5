// SPDX-License-Identifier: MIT
// Waiting for the application sink without a thread per waiter: a waiter registers with its
// stream's SampleWaiters, and the sink's new-sample callback (a GStreamer streaming thread)
// fires it by writing to a WakeSignal, a file descriptor an event loop or a blocked thread
// watches. The streaming thread never blocks and never needs the GIL.
#pragma once

#include "common/gst_ref.hpp"

#include <atomic>
#include <chrono>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <vector>

namespace vv::stream {

struct RunningStream;

// A file descriptor that turns readable when signalled (an eventfd; a pipe where there is none).
// Signals coalesce: between two clear() calls the descriptor is written at most once.
class WakeSignal {
  public:
    // A new signal; nullptr when the system has no descriptor to spare.
    static std::shared_ptr<WakeSignal> create();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    ~WakeSignal();

    // The descriptor to watch for reading.
    int fd() const { return read_fd_; }
    // Any thread; never blocks (one non-blocking write at most).
    void signal() noexcept;
    // The watching thread, after the descriptor turned readable and before it looks at what
    // was fired: a signal that comes later makes the descriptor readable again.
    void clear() noexcept;
    // Blocks until signalled or `timeout` has passed, then clears. Called without the GIL.
    void wait(std::chrono::milliseconds timeout) noexcept;

  private:
    WakeSignal(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
    int read_fd_;
    int write_fd_; // the same as read_fd_ for an eventfd
    std::atomic<bool> pending_{false};
};

// One waiting receiver. Fired at most once per registration; re-armed by registering again.
class SampleWaiter {
  public:
    explicit SampleWaiter(std::shared_ptr<WakeSignal> signal) : signal_(std::move(signal)) {}
    bool fired() const { return fired_.load(); }
    // Any thread; never blocks.
    void fire() noexcept {
        fired_.store(true);
        signal_->signal();
    }
    void rearm() { fired_.store(false); }

  private:
    std::shared_ptr<WakeSignal> signal_;
    std::atomic<bool> fired_{false};
};

// The waiters of one open stream, shared by every pipeline it builds (a rebuilt pipeline's
// application sink fires the same waiters). Any thread. Its mutex is a leaf lock: held only to
// edit the lists and fire (atomic stores and non-blocking writes), never with another lock taken
// inside it, never across a wait; Python threads take it without the GIL.
class SampleWaiters {
  public:
    enum class Interest {
        Samples, // fired by the next sample, the sink's end of stream, or the stream's end
        End,     // fired only by the stream's end
    };
    // Registers `waiter` (re-armed; once, however often it is added). False once the stream has
    // ended: the caller must not wait.
    bool add(const std::shared_ptr<SampleWaiter>& waiter, Interest interest = Interest::Samples);
    // Takes a registration back; harmless when it was fired or never made.
    void remove(const SampleWaiter* waiter);
    // A new sample or the sink's end of stream (streaming thread): fires every sample waiter.
    void notify_sample() noexcept;
    // The stream has ended or is closed: fires every waiter and refuses new ones.
    void end() noexcept;
    bool ended() const;
    // Registered waiters of both kinds (for tests and leak checks).
    std::size_t size() const;

  private:
    mutable std::mutex mutex_; // guards: sample_waiters_, end_waiters_, ended_
    std::vector<std::shared_ptr<SampleWaiter>> sample_waiters_;
    std::vector<std::shared_ptr<SampleWaiter>> end_waiters_;
    bool ended_ = false;
    // The streaming thread's fast path: no lock while nobody waits.
    std::atomic<std::size_t> sample_count_{0};
};

// Points the new-sample and end-of-stream callbacks of the application sinks in `bin` (the
// pipeline, or a rebuilt branch) at `waiters`. Building thread; `waiters` may be null.
void watch_app_sinks(GstElement* bin, const std::shared_ptr<SampleWaiters>& waiters);

// One sample taken from the application sink `name` without waiting.
struct TakenSample {
    common::Ref<GstSample> sample; // empty when none is queued
    bool sink_found = false;       // false when the pipeline has no such sink (now)
};
// Takes the pipeline lock only for the look-up. Any thread, without the GIL.
TakenSample take_sample(RunningStream& running, const char* name);

} // namespace vv::stream
