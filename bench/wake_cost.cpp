// SPDX-License-Identifier: MIT
// What waking an event loop from a streaming thread costs: the new-sample notification on the
// streaming thread with nobody waiting and with one waiter, and the round trip from a
// notification to the watching thread's poll() returning, directly (the waiter's descriptor is
// written on the streaming thread) against a dispatcher thread in between (the streaming thread
// queues, the dispatcher writes). The dispatcher figure leaves out the GIL it would also need.
// Runs on the main thread, a "streaming" thread and, for the second shape, a dispatcher thread.
#include "stream/sample_waiters.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using vv::stream::SampleWaiter;
using vv::stream::SampleWaiters;
using vv::stream::WakeSignal;

constexpr int kCalls = 2'000'000;
constexpr int kTrips = 4'000;
// The two shapes alternate, so that a busy moment of a shared machine hits both.
constexpr int kRounds = 5;

double ns_per(Clock::duration d, int n) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / n;
}

void wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 1000) != 1) {
    }
}

double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

// Main registers, cues the streaming thread, and waits for its own descriptor; `notify` is what
// the streaming thread does on the cue. Median round trip in microseconds.
template <class Notify> double round_trip(SampleWaiters& waiters, WakeSignal& loop, Notify notify) {
    auto cue = WakeSignal::create();
    std::atomic<bool> done{false};
    std::thread streaming([&] {
        while (!done.load()) {
            pollfd p{cue->fd(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            cue->clear();
            notify();
        }
    });
    auto waiter = std::make_shared<SampleWaiter>(std::shared_ptr<WakeSignal>(&loop, [](auto*) {}));
    std::vector<double> trips;
    trips.reserve(kTrips);
    for (int i = 0; i < kTrips; ++i) {
        (void)waiters.add(waiter);
        const auto start = Clock::now();
        cue->signal();
        wait_readable(loop.fd());
        trips.push_back(ns_per(Clock::now() - start, 1000)); // microseconds
        loop.clear();
    }
    done.store(true);
    streaming.join();
    return median(std::move(trips));
}

} // namespace

int main() {
    SampleWaiters waiters;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) waiters.notify_sample();
    const double idle = ns_per(Clock::now() - start, kCalls);

    // One waiter per sample: the streaming thread fires it and writes the descriptor once.
    auto signal = WakeSignal::create();
    auto waiter = std::make_shared<SampleWaiter>(signal);
    Clock::duration firing{};
    for (int i = 0; i < kCalls / 10; ++i) {
        (void)waiters.add(waiter);
        const auto t = Clock::now();
        waiters.notify_sample();
        firing += Clock::now() - t;
        signal->clear();
    }
    const double fired = ns_per(firing, kCalls / 10);

    auto loop = WakeSignal::create();
    // The other shape: the streaming thread hands the sample to a dispatcher thread, which wakes
    // the loop (and would need the GIL to call call_soon_threadsafe).
    std::mutex mutex;
    std::condition_variable cv;
    bool pending = false, stop = false; // guarded by mutex
    std::thread dispatcher([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            cv.wait(lock, [&] { return pending || stop; }); // ends on stop
            if (stop) return;
            pending = false;
            lock.unlock();
            waiters.notify_sample();
            lock.lock();
        }
    });
    std::vector<double> direct, dispatched;
    for (int round = 0; round < kRounds; ++round) {
        direct.push_back(round_trip(waiters, *loop, [&] { waiters.notify_sample(); }));
        dispatched.push_back(round_trip(waiters, *loop, [&] {
            {
                std::lock_guard lock(mutex);
                pending = true;
            }
            cv.notify_one();
        }));
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
    }
    cv.notify_one();
    dispatcher.join();

    std::printf("new-sample notification on the streaming thread: %.1f ns with nobody waiting, "
                "%.1f ns firing one waiter (one eventfd write)\n",
                idle, fired);
    std::printf("notification -> the watching thread's poll() returns, median of %d round trips "
                "(the cue to the streaming thread included), per round:\n",
                kTrips);
    for (int round = 0; round < kRounds; ++round)
        std::printf("  round %d: direct %.1f us, through a dispatcher thread %.1f us\n", round + 1,
                    direct[round], dispatched[round]);
    const double d = median(direct), t = median(dispatched);
    std::printf("median of the rounds: direct %.1f us, through a dispatcher thread %.1f us, "
                "ratio %.2f\n",
                d, t, t / d);
    return 0;
}
