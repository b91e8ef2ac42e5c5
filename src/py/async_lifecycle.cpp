// SPDX-License-Identifier: MIT
// open_async, close_async, run_async, __aenter__ and __aexit__. The blocking work (builds,
// negotiations, teardown) runs in the event loop's default executor with the GIL released; a
// cancelled open or run closes the stream before the cancellation goes on (stop wins).
// run_async waits for the stream's end through the loop's LoopWaker, without a thread.
// Event-loop thread, GIL held; the jobs run on executor threads.
#include "py/coroutine.hpp"
#include "py/frame_pull.hpp"
#include "py/gil.hpp"
#include "py/log_bridge.hpp"
#include "py/loop_waker.hpp"
#include "py/stream_binding.hpp"
#include "stream/sample_waiters.hpp"

namespace vv::bindings {

namespace {

// open() or close() on an executor thread; the returned future raises what they would.
py::object run_blocking(const py::object& loop, bool open, const py::object& stream) {
    py::cpp_function job(
        [open](py::object self) {
            auto& s = self.cast<stream::Stream&>();
            stream::ApiResult result;
            {
                ReleasedGil nogil;
                result = open ? s.open() : s.close();
            }
            raise_if_error(result);
        },
        py::call_guard<LogScope>());
    return loop.attr("run_in_executor")(py::none(), job, stream);
}

// open_async, or __aenter__ (which returns the stream).
class OpenCoroutine final : public Coroutine {
  public:
    OpenCoroutine(py::object stream, bool enter)
        : Coroutine(enter ? "Stream.__aenter__" : "Stream.open_async"), stream_(std::move(stream)),
          enter_(enter) {}

    Step resume() override {
        switch (state_) {
        case State::Start:
            check_open_arguments(stream_.cast<stream::Stream&>());
            loop_ = running_loop();
            future_ = run_blocking(loop_, true, stream_);
            state_ = State::Opening;
            return wait(future_);
        case State::Opening:
            future_.attr("result")(); // raises open()'s error
            return finish(enter_ ? stream_ : py::none());
        case State::Closing:
            // The stream is closed; how that went is not what the cancelled caller asked.
            future_.attr("exception")();
            raise_exception(cancel_);
        }
        return finish(py::none());
    }

    Step thrown(py::object exc) override {
        if (state_ != State::Opening) raise_exception(exc);
        // Stop wins: close() ends the build under way (within about half a second) and tears
        // down whatever it finished; the cancellation goes on once that is done.
        cancel_ = std::move(exc);
        future_ = run_blocking(loop_, false, stream_);
        state_ = State::Closing;
        return wait(future_);
    }

    std::vector<py::object*> references() override {
        return {&stream_, &loop_, &future_, &cancel_};
    }

  private:
    enum class State { Start, Opening, Closing };
    State state_ = State::Start;
    py::object stream_;
    bool enter_;
    py::object loop_;
    py::object future_;
    py::object cancel_;
};

// close_async, or __aexit__ (which returns False). Cancelled, it stops waiting; the close
// itself still completes on its executor thread.
class CloseCoroutine final : public Coroutine {
  public:
    CloseCoroutine(py::object stream, bool exit)
        : Coroutine(exit ? "Stream.__aexit__" : "Stream.close_async"), stream_(std::move(stream)),
          exit_(exit) {}

    Step resume() override {
        if (!future_) {
            future_ = run_blocking(running_loop(), false, stream_);
            return wait(future_);
        }
        future_.attr("result")(); // raises close()'s error
        return finish(exit_ ? py::object(py::bool_(false)) : py::none());
    }

    std::vector<py::object*> references() override { return {&stream_, &future_}; }

  private:
    py::object stream_;
    bool exit_;
    py::object future_;
};

// run_async: waits, without a thread, until the stream ends (or `seconds` pass, which stops
// it), then closes it as run() does. Cancelled (Ctrl+C under asyncio.run cancels the main
// task), it stops and closes the stream, then lets the cancellation go on.
class RunCoroutine final : public Coroutine {
  public:
    RunCoroutine(py::object stream, py::object seconds)
        : Coroutine("Stream.run_async"), stream_(std::move(stream)),
          seconds_arg_(std::move(seconds)) {}
    ~RunCoroutine() override {
        // Destroyed unfinished: its loop may be closed or half collected, and a timer left in
        // a live loop only resolves a future nobody waits for. Nothing of the loop is called.
        timer_ = py::object();
        try {
            release();
        } catch (py::error_already_set& e) {
            e.discard_as_unraisable(qualname());
        }
    }

    Step resume() override {
        switch (state_) {
        case State::Start: return start();
        case State::Running: return close_now(State::Closing); // ended, or the time is up
        case State::Closing:
            future_.attr("result")(); // raises close()'s error, as run() does
            return finish(py::none());
        case State::ClosingAfterCancel: future_.attr("exception")(); raise_exception(cancel_);
        }
        return finish(py::none());
    }

    Step thrown(py::object exc) override {
        if (state_ != State::Running) {
            release();
            raise_exception(exc);
        }
        cancel_ = std::move(exc);
        return close_now(State::ClosingAfterCancel);
    }

    void release() override {
        stop_waiting();
        running_.reset();
    }

    std::vector<py::object*> references() override {
        return {&stream_, &seconds_arg_, &loop_, &waker_obj_, &future_, &timer_, &cancel_};
    }

  private:
    enum class State { Start, Running, Closing, ClosingAfterCancel };

    Step start() {
        const auto seconds = to_run_seconds(seconds_arg_);
        require_running(stream_.cast<stream::Stream&>(), running_);
        loop_ = running_loop();
        waker_obj_ = LoopWaker::of(loop_);
        waker_ = &waker_obj_.cast<LoopWaker&>();
        waiter_ = waker_->new_waiter();
        bool registered = false;
        {
            ReleasedGil nogil;
            registered =
                running_.ptr->sample_waiters->add(waiter_, stream::SampleWaiters::Interest::End);
        }
        if (!registered) return close_now(State::Closing); // it has ended already
        future_ = loop_.attr("create_future")();
        waker_->watch(waiter_, future_);
        if (seconds)
            timer_ = loop_.attr("call_later")(*seconds, resolve_pending_callback(), future_);
        state_ = State::Running;
        return wait(future_);
    }

    // Stops the stream (harmless when it has ended) and closes it on an executor thread.
    Step close_now(State next) {
        stop_waiting();
        if (running_.ptr) {
            ReleasedGil nogil;
            running_.ptr->request_stop();
        }
        running_.reset();
        future_ = run_blocking(loop_, false, stream_);
        state_ = next;
        return wait(future_);
    }

    void stop_waiting() {
        if (timer_) {
            timer_.attr("cancel")();
            timer_ = py::object();
        }
        if (!waiter_) return;
        waker_->forget(waiter_.get());
        if (running_.ptr) {
            ReleasedGil nogil;
            running_.ptr->sample_waiters->remove(waiter_.get());
        }
        waiter_.reset();
    }

    State state_ = State::Start;
    py::object stream_;
    py::object seconds_arg_;
    RunningRef running_;
    py::object loop_;
    py::object waker_obj_;
    LoopWaker* waker_ = nullptr; // owned by waker_obj_
    std::shared_ptr<stream::SampleWaiter> waiter_;
    py::object future_;
    py::object timer_;
    py::object cancel_;
};

template <class C, class... A> py::object start(A&&... args) {
    return coroutine_object(std::make_unique<C>(std::forward<A>(args)...));
}

} // namespace

void add_async_lifecycle_methods(StreamClass& cls) {
    cls.def(
        "open_async", [](py::object self) { return start<OpenCoroutine>(std::move(self), false); },
        "open_async($self)\n--\n\n"
        "Coroutine: open() on an executor thread, so that the event loop runs on while the "
        "pipeline is built and WHIP sinks negotiate. Raises as open() does.\nCancelling it "
        "closes the stream (the build under way included) before the cancellation goes on.");
    cls.def(
        "close_async",
        [](py::object self) { return start<CloseCoroutine>(std::move(self), false); },
        "close_async($self)\n--\n\n"
        "Coroutine: close() on an executor thread, so that the event loop runs on during the "
        "teardown. Raises as close() does; cancelled, it stops waiting and the close still "
        "completes.");
    cls.def(
        "run_async",
        [](py::object self, py::object seconds) {
            return start<RunCoroutine>(std::move(self), std::move(seconds));
        },
        py::arg("seconds") = py::none(),
        "run_async($self, seconds=None)\n--\n\n"
        "Coroutine: run() without blocking the event loop. Waits until the stream ends or "
        "errors, or for `seconds` (then stops it), and closes it; raises as run() does.\n"
        "Ctrl+C is the event loop's: asyncio.run cancels the main task, and a cancelled "
        "run_async stops and closes the stream before the cancellation goes on.");
    cls.def(
        "__aenter__", [](py::object self) { return start<OpenCoroutine>(std::move(self), true); },
        "__aenter__($self)\n--\n\nCoroutine: open_async(), then the stream itself (async "
        "with). Raises as open() does.");
    cls.def(
        "__aexit__",
        [](py::object self, py::object, py::object, py::object) {
            return start<CloseCoroutine>(std::move(self), true);
        },
        py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
        "__aexit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
        "Coroutine: close_async(); never suppresses an exception. Raises as close() does.");
}

} // namespace vv::bindings
