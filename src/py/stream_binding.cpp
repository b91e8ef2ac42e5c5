// SPDX-License-Identifier: MIT
// The Stream class and h264_encoder(). Every blocking step runs with the GIL released; log
// records are drained to Python before each call returns.
#include "py/stream_binding.hpp"

#include "args/text_form.hpp"
#include "pipeline/encoder.hpp"
#include "py/convert.hpp"
#include "py/gil.hpp"
#include "py/log_bridge.hpp"
#include "py/registry.hpp"
#include "py/wrapped_export.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <pybind11/eval.h>
#include <system_error>
#include <thread>

namespace vv::bindings {

namespace {

// A duration in seconds must be finite, not negative and fit the duration type.
constexpr double kMaxSeconds = 18446744073709551615.0;

void check_seconds(double v, const char* name) {
    if (!std::isfinite(v) || v < 0 || v > kMaxSeconds)
        throw py::value_error(std::string(name) +
                              " must be a finite, non-negative number of seconds (got " +
                              py::repr(py::float_(v)).cast<std::string>() + ")");
}

args::SinkSpec to_sink_spec(py::handle obj) {
    if (py::isinstance<py::list>(obj)) {
        std::vector<args::Sink> sinks;
        for (auto item : obj) sinks.push_back(to_sink(item, "sink"));
        if (sinks.size() == 1) return std::move(sinks.front());
        return sinks;
    }
    return to_sink(obj, "sink");
}

// Builds on a worker thread while this one keeps an eye on signals: Ctrl+C during a long open
// (a slow WHIP endpoint, a late first frame) cancels it within about half a second, leaves the
// stream closed and raises the KeyboardInterrupt, as close() from another thread would. A
// logging handler's SystemExit or KeyboardInterrupt cancels it the same way.
stream::ApiResult open_stream(stream::Stream& s) {
    check_open_arguments(s);
    std::promise<stream::ApiResult> promise;
    auto outcome = promise.get_future();
    std::thread worker;
    try {
        worker = std::thread([&s, &promise, caller = current_log_thread()] {
            LogOnBehalfOf as_caller(caller); // its records are the calling thread's
            promise.set_value(s.open());
        });
    } catch (const std::system_error&) {
        ReleasedGil nogil; // no thread to spare: open here, without the signal watch
        return s.open();
    }
    auto cancel = [&] {
        ReleasedGil nogil;
        (void)s.close(); // cancels the build, or closes what it finished meanwhile
        if (worker.joinable()) worker.join();
    };
    for (;;) {
        bool ready = false;
        {
            ReleasedGil nogil;
            ready = outcome.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        }
        if (ready) break;
        drain_log_records_deferred();
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set interrupt; // takes the handler's exception out of the way
            cancel();
            drain_log_records_deferred();
            throw interrupt;
        }
        if (log_exception_pending()) {
            cancel();
            drain_log_records(); // raises it
        }
    }
    {
        ReleasedGil nogil;
        worker.join();
    }
    auto result = outcome.get();
    drain_log_records_deferred();
    if (log_exception_pending()) {
        cancel();
        drain_log_records(); // raises it
    }
    return result;
}

stream::ApiResult close_stream(stream::Stream& s) {
    auto result = [&] {
        ReleasedGil nogil;
        return s.close();
    }();
    // The torn-down pipeline has given back every frame sent without a copy.
    release_returned_exports();
    return result;
}

// Whether the exception now pending is SIGINT's default handler's KeyboardInterrupt (which
// run() reports as KeyboardInterrupt "interrupted"); any other exception a signal handler
// raised propagates unchanged.
bool is_default_interrupt(const py::error_already_set& e) {
    if (!e.matches(PyExc_KeyboardInterrupt)) return false;
    if (py::len(e.value().attr("args")) != 0) return false;
    try {
        auto signal = py::module_::import("signal");
        return signal.attr("getsignal")(signal.attr("SIGINT"))
            .is(signal.attr("default_int_handler"));
    } catch (py::error_already_set&) {
        return false;
    }
}

void run_stream(stream::Stream& s, py::object seconds_obj) {
    std::optional<double> seconds = to_run_seconds(seconds_obj);
    std::shared_ptr<stream::RunningStream> running;
    bool inherited = false;
    {
        ReleasedGil nogil; // the running-state lock is never taken with the GIL
        running = s.running_stream();
        inherited = !running && s.inherited();
    }
    if (inherited) throw std::runtime_error(stream::kInheritedStream);
    if (!running) throw std::runtime_error(stream::kStreamNotOpen);

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (seconds) {
        auto max = std::chrono::duration<double>(Clock::time_point::max() - Clock::now());
        auto d = std::chrono::duration<double>(*seconds);
        deadline = d < max ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d)
                           : Clock::time_point::max();
    }
    std::optional<py::error_already_set> interrupt; // a signal handler's exception
    bool interrupted = false;
    for (;;) {
        if (deadline && Clock::now() >= *deadline) {
            running->request_stop();
            break;
        }
        bool done = false;
        {
            ReleasedGil nogil;
            done = s.monitor_done();
        }
        if (done) break;
        drain_log_records_deferred();
        if (!interrupted && PyErr_CheckSignals() != 0) {
            interrupt.emplace();
            running->request_stop();
            interrupted = true;
        }
        if (!interrupted && log_exception_pending()) {
            running->request_stop();
            interrupted = true;
        }
        ReleasedGil nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        ReleasedGil nogil;
        running.reset();
    }
    auto closed = close_stream(s);
    if (interrupt) {
        drain_log_records_deferred();
        if (!is_default_interrupt(*interrupt)) throw std::move(*interrupt);
        PyErr_SetString(PyExc_KeyboardInterrupt, "interrupted");
        throw py::error_already_set();
    }
    drain_log_records(); // raises a handler's SystemExit or KeyboardInterrupt
    raise_if_error(closed);
}

// inspect.iscoroutinefunction (and asyncio's checks) know only functions whose code is a
// coroutine's: each *_async method becomes an `async def` that awaits the C++ coroutine, with
// the same name, signature and docstring.
constexpr const char* kCoroutineFunctions = R"PY(
import inspect

def mark(cls, names):
    for name in names:
        native = getattr(cls, name)
        def bind(native):
            async def method(self, *args, **kwargs):
                return await native(self, *args, **kwargs)
            return method
        method = bind(native)
        method.__name__ = name
        method.__qualname__ = cls.__name__ + "." + name
        method.__doc__ = native.__doc__
        signature = inspect.signature(native)
        params = list(signature.parameters.values())
        if not params or params[0].name != "self":
            self = inspect.Parameter("self", inspect.Parameter.POSITIONAL_OR_KEYWORD)
            signature = signature.replace(parameters=[self] + params)
        method.__signature__ = signature
        method.__module__ = "vantrel_video"
        setattr(cls, name, method)
)PY";

void mark_coroutine_functions(StreamClass& cls) {
    py::dict scope;
    py::exec(kCoroutineFunctions, scope);
    scope["mark"](cls, py::make_tuple("recv_frame_async", "recv_encoded_async", "open_async",
                                      "close_async", "run_async"));
}

} // namespace

void check_open_arguments(const stream::Stream& s) {
    if (const auto& rc = s.options().reconnect) {
        check_seconds(rc->retry_delay_s, "retry_delay_s");
        check_seconds(rc->disconnect_grace_s, "disconnect_grace_s");
    }
}

std::optional<double> to_run_seconds(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    double seconds = to_f64(obj, "seconds");
    check_seconds(seconds, "seconds");
    return seconds;
}

void raise_if_error(const stream::ApiResult& result) {
    drain_log_records();
    if (!result) throw std::runtime_error(result.error());
}

void register_stream(py::module_& m) {
    StreamClass cls(m, "Stream",
                    "A video stream from one source to one sink or a list of sinks.\n\n"
                    "Construction only copies the arguments; open() builds and starts the "
                    "pipeline, close() tears it down, and a with block does both.");
    cls.def(py::init([](py::object src, py::object sink, py::object options) {
                auto s = to_src(src, "src");
                auto sinks = to_sink_spec(sink);
                args::StreamOptions opts;
                if (!options.is_none()) opts = to_stream_options(options, "options");
                return StreamHolder(
                    new stream::Stream(std::move(s), std::move(sinks), std::move(opts)));
            }),
            py::arg("src"), py::arg("sink"), py::arg("options") = py::none(),
            "__init__(self, src, sink, options=None)\n--\n\n"
            "Copy a Src, a Sink or list of Sinks, and StreamOptions (None: defaults); nothing "
            "is built yet.\nRaises TypeError for arguments of the wrong type (a tuple of sinks "
            "included).");
    cls.def(
        "open", [](stream::Stream& s) { raise_if_error(open_stream(s)); },
        py::call_guard<LogScope>(),
        "open($self)\n--\n\nBuild and start the pipeline. Idempotent — safe to call multiple "
        "times.");
    cls.def("run", &run_stream, py::arg("seconds") = py::none(), py::call_guard<LogScope>(),
            "run($self, seconds=None)\n--\n\nBlock until the stream ends or errors. Handles "
            "Ctrl+C cleanly.");
    cls.def(
        "close", [](stream::Stream& s) { raise_if_error(close_stream(s)); },
        py::call_guard<LogScope>(),
        "close($self)\n--\n\nGracefully stop: signal the bus thread, wait for it, tear down the "
        "pipeline.\nIdempotent — safe to call multiple times. Stream can be reopened with open() "
        "after close().");
    cls.def(
        "restart",
        [](stream::Stream& s) {
            raise_if_error(close_stream(s));
            raise_if_error(open_stream(s));
        },
        py::call_guard<LogScope>(), "restart($self)\n--\n\nStop and restart the pipeline.");
    cls.def(
        "__enter__",
        [](py::object self) {
            raise_if_error(open_stream(self.cast<stream::Stream&>()));
            return self;
        },
        py::call_guard<LogScope>(),
        "__enter__($self)\n--\n\nOpen the stream and return it. Raises RuntimeError as open() "
        "does.");
    cls.def(
        "__exit__",
        [](stream::Stream& s, py::object, py::object, py::object) {
            raise_if_error(close_stream(s));
            return false;
        },
        py::call_guard<LogScope>(), py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
        "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
        "Close the stream; never suppresses an exception. Raises RuntimeError as close() "
        "does.");
    cls.def_property_readonly(
        "is_open",
        [](const stream::Stream& s) {
            ReleasedGil nogil; // the running-state lock is never taken with the GIL
            return s.running_stream() != nullptr;
        },
        "Whether the stream is open (between a successful open() and the next close()).");
    cls.def(
        "__repr__",
        [](const stream::Stream& s) {
            bool open = false;
            {
                ReleasedGil nogil;
                open = s.running_stream() != nullptr;
            }
            // The source's kind only: its fields may hold credentials (an RTSP URL's).
            std::string src = args::src_text_form(s.src());
            src = src.substr(0, src.find(' '));
            return std::string("<vantrel_video.Stream ") + (open ? "open" : "closed") + " " + src +
                   ">";
        },
        "__repr__($self)\n--\n\n\"<vantrel_video.Stream open|closed SourceKind>\".");
    add_frame_methods(cls);
    add_async_frame_methods(cls);
    add_async_lifecycle_methods(cls);
    add_inspection_methods(cls);
    mark_coroutine_functions(cls);
}

void register_h264_encoder(py::module_& m) {
    m.def(
        "h264_encoder",
        [] {
            std::string choice;
            {
                ReleasedGil nogil;
                choice = pipeline::choose_h264_encoder();
            }
            drain_log_records();
            return choice;
        },
        py::call_guard<LogScope>(),
        "h264_encoder()\n--\n\n"
        "Name of the GStreamer H.264 encoder that streams use on this machine (the "
        "VANTREL_H264_ENCODER environment variable forces one).");
}

} // namespace vv::bindings
