// SPDX-License-Identifier: MIT
// Sample waiters: the wake-up descriptor, the registry the application sink's callbacks fire
// (GStreamer streaming threads), and the non-waiting take. Registrations come from Python
// threads without the GIL; nothing here blocks except WakeSignal::wait.
#include "stream/sample_waiters.hpp"

#include "pipeline/element.hpp"
#include "pipeline/element_names.hpp"
#include "stream/running_stream.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <poll.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace vv::stream {

std::shared_ptr<WakeSignal> WakeSignal::create() {
#if defined(__linux__)
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::shared_ptr<WakeSignal>(new WakeSignal(fd, fd));
#else
    int fds[2];
    if (pipe(fds) != 0) return nullptr;
    for (int fd : fds) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return std::shared_ptr<WakeSignal>(new WakeSignal(fds[0], fds[1]));
#endif
}

WakeSignal::~WakeSignal() {
    close(read_fd_);
    if (write_fd_ != read_fd_) close(write_fd_);
}

void WakeSignal::signal() noexcept {
    // One write until the watcher clears: a burst of frames costs one wake-up.
    if (pending_.exchange(true)) return;
    if (write_fd_ == read_fd_) {
        const std::uint64_t one = 1;
        (void)!write(write_fd_, &one, sizeof one);
    } else {
        const char one = 1;
        (void)!write(write_fd_, &one, 1); // a full pipe is readable already
    }
}

void WakeSignal::clear() noexcept {
    // Re-armed before draining, so that a signal racing this call writes again.
    pending_.store(false);
    if (write_fd_ == read_fd_) {
        std::uint64_t count = 0;
        (void)!read(read_fd_, &count, sizeof count);
    } else {
        char sink[64];
        while (read(read_fd_, sink, sizeof sink) > 0) {
        }
    }
}

void WakeSignal::wait(std::chrono::milliseconds timeout) noexcept {
    pollfd p{read_fd_, POLLIN, 0};
    // An interrupted poll returns early: the caller looks again and waits anew.
    (void)poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(timeout.count(), 0, 60'000)));
    clear();
}

bool SampleWaiters::add(const std::shared_ptr<SampleWaiter>& waiter, Interest interest) {
    std::lock_guard lock(mutex_);
    if (ended_) return false;
    waiter->rearm();
    auto& list = interest == Interest::End ? end_waiters_ : sample_waiters_;
    // A waiter woken by its own time-out is still registered: it stays so once.
    if (std::find(list.begin(), list.end(), waiter) == list.end()) list.push_back(waiter);
    sample_count_.store(sample_waiters_.size());
    return true;
}

void SampleWaiters::remove(const SampleWaiter* waiter) {
    std::lock_guard lock(mutex_);
    auto same = [&](const auto& w) { return w.get() == waiter; };
    std::erase_if(sample_waiters_, same);
    std::erase_if(end_waiters_, same);
    sample_count_.store(sample_waiters_.size());
}

void SampleWaiters::notify_sample() noexcept {
    if (sample_count_.load() == 0) return;
    // Firing is an atomic store and at most one non-blocking write each: done under the lock,
    // so that a waiter's remove() after its wake-up never races a late fire.
    std::lock_guard lock(mutex_);
    for (const auto& w : sample_waiters_) w->fire();
    sample_waiters_.clear();
    sample_count_.store(0);
}

void SampleWaiters::end() noexcept {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (const auto& w : sample_waiters_) w->fire();
    for (const auto& w : end_waiters_) w->fire();
    sample_waiters_.clear();
    end_waiters_.clear();
    sample_count_.store(0);
}

bool SampleWaiters::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

std::size_t SampleWaiters::size() const {
    std::lock_guard lock(mutex_);
    return sample_waiters_.size() + end_waiters_.size();
}

namespace {

using Shared = std::shared_ptr<SampleWaiters>;

void on_eos(GstAppSink*, gpointer data) noexcept {
    static_cast<Shared*>(data)->get()->notify_sample();
}

GstFlowReturn on_new_sample(GstAppSink*, gpointer data) noexcept {
    static_cast<Shared*>(data)->get()->notify_sample();
    return GST_FLOW_OK;
}

void free_shared(gpointer data) noexcept { delete static_cast<Shared*>(data); }

} // namespace

void watch_app_sinks(GstElement* bin, const std::shared_ptr<SampleWaiters>& waiters) {
    if (!bin || !waiters) return;
    for (const char* name : {pipeline::names::kAppSink, pipeline::names::kAppSinkEncoded}) {
        auto sink = pipeline::find_element(bin, name);
        if (!sink || !GST_IS_APP_SINK(sink.get())) continue;
        GstAppSinkCallbacks callbacks{};
        callbacks.eos = on_eos;
        callbacks.new_sample = on_new_sample;
        // The sink owns its copy of the registry pointer until it is finalised.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, new Shared(waiters),
                                   free_shared);
    }
}

TakenSample take_sample(RunningStream& running, const char* name) {
    Ref<GstElement> sink;
    {
        PipelineSlot& slot = *running.pipeline;
        std::lock_guard lock(slot.mutex); // pipeline lock, look-up only
        sink = slot.app_elements.find(slot.pipeline.get(), name);
    }
    TakenSample out;
    if (!sink || !GST_IS_APP_SINK(sink.get())) return out;
    out.sink_found = true;
    out.sample = Ref<GstSample>::adopt(gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 0));
    return out;
}

} // namespace vv::stream
