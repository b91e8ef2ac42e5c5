// SPDX-License-Identifier: MIT
// A one-value hand-off between GStreamer's threads and a waiting thread. The sending end is
// move-only; dropping it unsent closes the channel, so a waiter sees "closed" when the element
// that held the sender is destroyed. Every wait is bounded and also ends on stop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace vv::webrtc {

enum class WaitStatus { Value, Closed, TimedOut, Stopped };

template <class T> class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::optional<T> value; // guards: value, closed
        bool closed = false;
    };

  public:
    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : state_(std::move(s)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept {
            if (this != &o) {
                close();
                state_ = std::move(o.state_);
            }
            return *this;
        }
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender() { close(); }

        // Delivers the value; a second send, or a send nobody waits for, is ignored.
        void send(T v) {
            auto s = std::exchange(state_, nullptr);
            if (!s) return;
            {
                std::lock_guard lock(s->mutex);
                if (!s->closed && !s->value) s->value = std::move(v);
            }
            s->cv.notify_all();
        }

      private:
        void close() {
            auto s = std::exchange(state_, nullptr);
            if (!s) return;
            {
                std::lock_guard lock(s->mutex);
                s->closed = true;
            }
            s->cv.notify_all();
        }
        std::shared_ptr<State> state_;
    };

    OneShot() : state_(std::make_shared<State>()) {}

    // The one sending end; call once.
    Sender sender() { return Sender(state_); }

    // Blocks until a value arrives, the sender is dropped, `timeout` passes or stop is requested.
    template <class Rep, class Period>
    WaitStatus wait(std::chrono::duration<Rep, Period> timeout, std::stop_token stop,
                    std::optional<T>& out) {
        std::unique_lock lock(state_->mutex);
        state_->cv.wait_for(lock, stop, timeout,
                            [&] { return state_->value.has_value() || state_->closed; });
        if (state_->value) {
            out = std::move(state_->value);
            state_->value.reset();
            return WaitStatus::Value;
        }
        if (state_->closed) return WaitStatus::Closed;
        return stop.stop_requested() ? WaitStatus::Stopped : WaitStatus::TimedOut;
    }

  private:
    std::shared_ptr<State> state_;
};

// A sender shared with signal handlers: taken out under the lock, fired outside it.
template <class T> class SenderSlot {
  public:
    explicit SenderSlot(typename OneShot<T>::Sender s) : sender_(std::move(s)) {}
    std::optional<typename OneShot<T>::Sender> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(sender_, std::nullopt);
    }

  private:
    std::mutex mutex_;
    std::optional<typename OneShot<T>::Sender> sender_; // guarded by mutex_
};

// Sleeps for `d` or until stop is requested; false when stopped.
template <class Rep, class Period>
bool sleep_unless_stopped(std::chrono::duration<Rep, Period> d, std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

} // namespace vv::webrtc
