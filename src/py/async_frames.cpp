// SPDX-License-Identifier: MIT
// Frames for asyncio and for loops: recv_frame_async, recv_encoded_async, and the FrameIterator
// that frames() and encoded_frames() return (for and async for). A waiter registers with the
// stream's SampleWaiters before it looks for a sample; the application sink's next sample wakes
// the event loop through its LoopWaker, or a blocking iteration through its own WakeSignal
// (waited on without the GIL). Python threads, GIL held unless a block releases it.
#include "pipeline/element_names.hpp"
#include "py/coroutine.hpp"
#include "py/frame_pull.hpp"
#include "py/gil.hpp"
#include "py/log_bridge.hpp"
#include "py/loop_waker.hpp"
#include "py/registry.hpp"
#include "py/stream_binding.hpp"
#include "stream/sample_waiters.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

namespace vv::bindings {

namespace {

constexpr const char* kFramesNeedsSink = "frames requires Sink.app()";
constexpr const char* kEncodedFramesNeedsSink = "encoded_frames requires Sink.app_encoded()";
constexpr const char* kNoDescriptor = "no file descriptor left to wait for frames";
// A blocking iteration looks for Ctrl+C at least this often.
constexpr auto kSignalCheck = std::chrono::milliseconds(100);
// Waits longer than this (about 31 years) have no deadline: clocks must not overflow.
constexpr std::uint64_t kLongestWaitNs = 1'000'000'000'000'000'000;

const char* sink_name(bool encoded) {
    return encoded ? pipeline::names::kAppSinkEncoded : pipeline::names::kAppSink;
}

bool has_raw_app_sink(const args::SinkSpec& sinks) {
    if (auto* one = std::get_if<args::Sink>(&sinks)) return args::holds<args::sink::App>(*one);
    const auto& list = std::get<std::vector<args::Sink>>(sinks);
    return std::any_of(list.begin(), list.end(),
                       [](const args::Sink& s) { return args::holds<args::sink::App>(s); });
}

struct FrameIterator {
    py::object stream; // the Python Stream
    bool encoded = false;
    std::optional<std::uint64_t> timeout_ns; // the longest wait for one frame; none: no limit
    RunningRef running;                      // the stream iterated, from the first step on
    bool finished = false;
    std::shared_ptr<stream::WakeSignal> signal;   // blocking iteration only
    std::shared_ptr<stream::SampleWaiter> waiter; // blocking iteration only

    // Later steps end at once.
    void finish() {
        finished = true;
        running.reset();
    }
};

// One look for a frame. Without the GIL.
struct Attempt {
    Pulled pulled;
    bool taken = false;      // a sample was taken (even one that could not be read)
    bool sink_found = false; // the pipeline has the application sink now
    bool ended = false;      // the stream has ended or was closed: waiting would be for ever
    bool waiting = false;    // `waiter` stays registered for the next sample
};

// Registers `waiter` (unless null), then takes a sample without waiting: a sample that arrives
// after the look fires the waiter, so none is missed. Without the GIL.
Attempt attempt(stream::RunningStream& running, bool encoded,
                const std::shared_ptr<stream::SampleWaiter>& waiter, bool wait_without_sink) {
    Attempt a;
    bool registered = false;
    if (waiter) {
        registered = running.sample_waiters->add(waiter);
        a.ended = !registered;
    }
    auto taken = stream::take_sample(running, sink_name(encoded));
    a.sink_found = taken.sink_found;
    a.taken = static_cast<bool>(taken.sample);
    a.waiting = registered && !a.taken && (a.sink_found || wait_without_sink);
    if (registered && !a.waiting) running.sample_waiters->remove(waiter.get());
    a.pulled = unpack_sample(std::move(taken.sample), !encoded);
    return a;
}

[[noreturn]] void stop_async_iteration() {
    PyErr_SetNone(PyExc_StopAsyncIteration);
    throw py::error_already_set();
}

// recv_frame_async / recv_encoded_async (once), or one step of an async for (iterating).
class RecvCoroutine final : public Coroutine {
  public:
    RecvCoroutine(py::object stream, bool encoded, py::object timeout)
        : Coroutine(encoded ? "Stream.recv_encoded_async" : "Stream.recv_frame_async"),
          stream_(std::move(stream)), encoded_(encoded), timeout_(std::move(timeout)) {}
    explicit RecvCoroutine(py::object iterator)
        : Coroutine("FrameIterator.__anext__"), iterator_obj_(std::move(iterator)),
          iterator_(&iterator_obj_.cast<FrameIterator&>()), stream_(iterator_->stream),
          encoded_(iterator_->encoded) {}
    ~RecvCoroutine() override {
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
        if (!started_) {
            started_ = true;
            if (auto done = start()) return *done;
        } else {
            stop_waiting();
            // Another step of the same iterator may have ended it meanwhile.
            if (iterator_ && iterator_->finished) {
                release();
                stop_async_iteration();
            }
        }
        return attempt_or_wait();
    }

    void release() override {
        stop_waiting();
        if (waiter_ && running_.ptr) {
            ReleasedGil nogil;
            running_.ptr->sample_waiters->remove(waiter_.get());
        }
        running_.reset();
    }

    std::vector<py::object*> references() override {
        return {&iterator_obj_, &stream_, &timeout_, &loop_, &waker_obj_, &future_, &timer_};
    }

  private:
    stream::RunningStream& running() const { return *running_; }
    stream::Stream& stream() const { return stream_.cast<stream::Stream&>(); }

    // The checks of the blocking call, in its order; a value when the call is already over.
    std::optional<Step> start() {
        auto& s = stream();
        if (iterator_) {
            if (iterator_->finished) stop_async_iteration();
            if (!iterator_->running.ptr) require_running(s, iterator_->running);
            running_.ptr = iterator_->running.ptr; // this step's own: the iterator may end
            watch_loop(iterator_->timeout_ns);
            return std::nullopt;
        }
        const std::uint64_t timeout_ns = to_timeout_ns(timeout_);
        if (encoded_ && !s.has_app_encoded_sink()) throw std::runtime_error(kRecvEncodedNeedsSink);
        require_running(s, running_);
        if (monitor_ended(s)) return finish(py::none());
        if (timeout_ns == 0) return std::nullopt; // one look, no waiter
        watch_loop(timeout_ns);
        return std::nullopt;
    }

    void watch_loop(std::optional<std::uint64_t> timeout_ns) {
        loop_ = running_loop();
        waker_obj_ = LoopWaker::of(loop_);
        waker_ = &waker_obj_.cast<LoopWaker&>();
        waiter_ = waker_->new_waiter();
        if (timeout_ns && *timeout_ns <= kLongestWaitNs)
            deadline_ = loop_time() + static_cast<double>(*timeout_ns) / 1e9;
    }

    double loop_time() const { return loop_.attr("time")().cast<double>(); }

    Step attempt_or_wait() {
        for (;;) {
            Attempt a;
            {
                ReleasedGil nogil;
                a = attempt(running(), encoded_, waiter_, iterator_ != nullptr);
            }
            drain_log_records();
            if (a.pulled.mapped) return finish(to_python(std::move(a.pulled), !encoded_));
            if (a.taken) {
                if (!iterator_) return finish(py::none()); // as the blocking call: unreadable
                continue;
            }
            // The blocking call returns at once without the sink; an iteration waits for a
            // rebuilt one.
            if (!iterator_ && (!waiter_ || !a.sink_found)) return finish(py::none());
            if (a.ended) return end_of_frames();
            if (deadline_ && loop_time() >= *deadline_) {
                {
                    ReleasedGil nogil;
                    running().sample_waiters->remove(waiter_.get());
                }
                if (!iterator_) return finish(py::none());
                iterator_->finish();
                stop_async_iteration();
            }
            future_ = loop_.attr("create_future")();
            waker_->watch(waiter_, future_);
            if (deadline_)
                timer_ = loop_.attr("call_at")(*deadline_, resolve_pending_callback(), future_);
            return wait(future_);
        }
    }

    // The stream ended or was closed: None or StopAsyncIteration, after the stream's error.
    Step end_of_frames() {
        if (iterator_) {
            iterator_->finish();
            monitor_ended(stream());
            stop_async_iteration();
        }
        monitor_ended(stream());
        return finish(py::none());
    }

    void stop_waiting() {
        if (timer_) {
            timer_.attr("cancel")();
            timer_ = py::object();
        }
        if (future_) {
            waker_->forget(waiter_.get());
            future_ = py::object();
        }
    }

    py::object iterator_obj_;
    FrameIterator* iterator_ = nullptr; // owned by iterator_obj_
    py::object stream_;
    bool encoded_;
    py::object timeout_;
    bool started_ = false;
    RunningRef running_; // the stream waited on
    py::object loop_;
    py::object waker_obj_;
    LoopWaker* waker_ = nullptr;                   // owned by waker_obj_
    std::shared_ptr<stream::SampleWaiter> waiter_; // null: one look without waiting
    std::optional<double> deadline_;               // in loop time
    py::object future_;
    py::object timer_;
};

// The blocking step of a for loop over frames() or encoded_frames().
py::object next_frame(FrameIterator& it) {
    if (it.finished) throw py::stop_iteration();
    auto& s = it.stream.cast<stream::Stream&>();
    if (!it.running.ptr) require_running(s, it.running);
    RunningRef running; // this call's own: another thread's step may end the iteration
    running.ptr = it.running.ptr;
    if (!it.waiter) {
        it.signal = stream::WakeSignal::create();
        if (!it.signal) throw std::runtime_error(kNoDescriptor);
        it.waiter = std::make_shared<stream::SampleWaiter>(it.signal);
    }
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (it.timeout_ns && *it.timeout_ns <= kLongestWaitNs)
        deadline = Clock::now() + std::chrono::nanoseconds(*it.timeout_ns);
    for (;;) {
        Attempt a;
        {
            ReleasedGil nogil;
            a = attempt(*running, it.encoded, it.waiter, true);
            if (a.waiting) {
                auto slice = kSignalCheck;
                if (deadline)
                    slice = std::clamp(
                        std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()),
                        std::chrono::milliseconds(0), kSignalCheck);
                it.signal->wait(slice);
                running.ptr->sample_waiters->remove(it.waiter.get());
            }
        }
        drain_log_records();
        if (a.pulled.mapped) return to_python(std::move(a.pulled), !it.encoded);
        if (a.taken) continue; // unreadable: look for the next
        if (a.ended || it.finished) {
            it.finish();
            monitor_ended(s);
            throw py::stop_iteration();
        }
        if (deadline && Clock::now() >= *deadline) {
            it.finish();
            throw py::stop_iteration();
        }
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

py::object new_frame_iterator(py::object self, bool encoded, py::handle timeout) {
    std::optional<std::uint64_t> timeout_ns;
    if (!timeout.is_none()) timeout_ns = to_timeout_ns(timeout);
    auto& s = self.cast<stream::Stream&>();
    if (encoded && !s.has_app_encoded_sink()) throw std::runtime_error(kEncodedFramesNeedsSink);
    if (!encoded && !has_raw_app_sink(s.sinks())) throw std::runtime_error(kFramesNeedsSink);
    auto it = std::make_unique<FrameIterator>();
    it->stream = std::move(self);
    it->encoded = encoded;
    it->timeout_ns = timeout_ns;
    return py::cast(std::move(it));
}

} // namespace

void register_frame_iterator(py::module_& m) {
    py::class_<FrameIterator>(
        m, "FrameIterator",
        "The frames of an open stream, as Stream.frames() and Stream.encoded_frames() return "
        "them: iterate with for (blocking, Ctrl+C ends it) or async for (the event loop keeps "
        "running).\nEach step gives the next new frame; the iteration ends when the stream ends "
        "or is closed, or when no frame came within the timeout_ms given, and raises "
        "RuntimeError when the stream was not open at the first step or its pipeline ended "
        "with an error.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &next_frame, py::call_guard<LogScope>())
        .def("__aiter__", [](py::object self) { return self; })
        .def("__anext__", [](py::object self) {
            return coroutine_object(std::make_unique<RecvCoroutine>(std::move(self)));
        });
}

void add_async_frame_methods(StreamClass& cls) {
    cls.def(
        "recv_frame_async",
        [](py::object self, py::object timeout) {
            return coroutine_object(
                std::make_unique<RecvCoroutine>(std::move(self), false, std::move(timeout)));
        },
        py::arg("timeout_ms") = py::none(),
        "recv_frame_async($self, timeout_ms=None)\n--\n\n"
        "Coroutine: recv_frame without blocking the event loop. Waits at most timeout_ms "
        "milliseconds (None: 1 s; 0: do not wait) for the newest raw frame, woken by the "
        "application sink; None when no frame came in time or the stream was closed meanwhile.\n"
        "Raises as recv_frame does. Cancelling the awaiting task leaves nothing waiting.");
    cls.def(
        "recv_encoded_async",
        [](py::object self, py::object timeout) {
            return coroutine_object(
                std::make_unique<RecvCoroutine>(std::move(self), true, std::move(timeout)));
        },
        py::arg("timeout_ms") = py::none(),
        "recv_encoded_async($self, timeout_ms=None)\n--\n\n"
        "Coroutine: recv_encoded without blocking the event loop. Waits at most timeout_ms "
        "milliseconds (None: 1 s; 0: do not wait) for the next encoded access unit, in order; "
        "None when none came in time or the stream was closed meanwhile.\n"
        "Raises as recv_encoded does. Cancelling the awaiting task leaves nothing waiting.");
    cls.def(
        "frames",
        [](py::object self, py::object timeout) {
            return new_frame_iterator(std::move(self), false, timeout);
        },
        py::arg("timeout_ms") = py::none(),
        "frames($self, timeout_ms=None)\n--\n\n"
        "A FrameIterator over the new raw frames of the application sink, for `for` and "
        "`async for`; it ends when the stream ends or is closed, or when no frame came within "
        "timeout_ms milliseconds (None: no limit).\nRaises RuntimeError without a Sink.app() "
        "sink, OverflowError or ValueError for a negative or too large timeout_ms.");
    cls.def(
        "encoded_frames",
        [](py::object self, py::object timeout) {
            return new_frame_iterator(std::move(self), true, timeout);
        },
        py::arg("timeout_ms") = py::none(),
        "encoded_frames($self, timeout_ms=None)\n--\n\n"
        "A FrameIterator over every encoded access unit, in order, for `for` and `async for`; "
        "it ends when the stream ends (after the units the sink still holds) or is closed, or "
        "when none came within timeout_ms milliseconds (None: no limit).\nRaises RuntimeError "
        "without a Sink.app_encoded() sink, OverflowError or ValueError for a negative or too "
        "large timeout_ms.");
    cls.def(
        "_waiter_count",
        [](stream::Stream& s) {
            ReleasedGil nogil;
            auto running = s.running_stream();
            return running ? running->sample_waiters->size() : 0;
        },
        "_waiter_count($self)\n--\n\nReceivers registered with the open stream's application "
        "sink (0 while closed); for tests.");
}

} // namespace vv::bindings
