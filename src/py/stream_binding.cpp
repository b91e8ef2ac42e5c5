// SPDX-License-Identifier: MIT
// The Stream class and h264_encoder(). Every blocking step runs with the GIL released; log
// records are drained to Python before each call returns.
#include "py/stream_binding.hpp"

#include "pipeline/encoder.hpp"
#include "py/convert.hpp"
#include "py/log_bridge.hpp"
#include "py/registry.hpp"

#include <chrono>
#include <cmath>
#include <future>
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
// stream closed and raises the KeyboardInterrupt, as close() from another thread would.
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
        py::gil_scoped_release nogil; // no thread to spare: open here, without the signal watch
        return s.open();
    }
    for (;;) {
        bool ready = false;
        {
            py::gil_scoped_release nogil;
            ready = outcome.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        }
        if (ready) break;
        drain_log_records();
        if (PyErr_CheckSignals() != 0) {
            py::error_already_set interrupt; // takes the handler's exception out of the way
            {
                py::gil_scoped_release nogil;
                (void)s.close(); // cancels the build, or closes what it finished meanwhile
                worker.join();
            }
            drain_log_records();
            throw interrupt;
        }
    }
    py::gil_scoped_release nogil;
    worker.join();
    return outcome.get();
}

stream::ApiResult close_stream(stream::Stream& s) {
    py::gil_scoped_release nogil;
    return s.close();
}

void run_stream(stream::Stream& s, py::object seconds_obj) {
    std::optional<double> seconds = to_run_seconds(seconds_obj);
    std::shared_ptr<stream::RunningStream> running;
    {
        py::gil_scoped_release nogil; // the running-state lock is never taken with the GIL
        running = s.running_stream();
    }
    if (!running) throw std::runtime_error(stream::kStreamNotOpen);

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    if (seconds) {
        auto max = std::chrono::duration<double>(Clock::time_point::max() - Clock::now());
        auto d = std::chrono::duration<double>(*seconds);
        deadline = d < max ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d)
                           : Clock::time_point::max();
    }
    bool interrupted = false;
    for (;;) {
        if (deadline && Clock::now() >= *deadline) {
            running->request_stop();
            break;
        }
        bool done = false;
        {
            py::gil_scoped_release nogil;
            done = s.monitor_done();
        }
        if (done) break;
        drain_log_records();
        if (!interrupted && PyErr_CheckSignals() != 0) {
            PyErr_Clear();
            running->request_stop();
            interrupted = true;
        }
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    {
        py::gil_scoped_release nogil;
        running.reset();
    }
    auto closed = close_stream(s);
    drain_log_records();
    if (interrupted) {
        PyErr_SetString(PyExc_KeyboardInterrupt, "interrupted");
        throw py::error_already_set();
    }
    raise_if_error(closed);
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
        "open($self)\n--\n\nBuild and start the pipeline. Idempotent — safe to call multiple "
        "times.");
    cls.def("run", &run_stream, py::arg("seconds") = py::none(),
            "run($self, seconds=None)\n--\n\nBlock until the stream ends or errors. Handles "
            "Ctrl+C cleanly.");
    cls.def(
        "close", [](stream::Stream& s) { raise_if_error(close_stream(s)); },
        "close($self)\n--\n\nGracefully stop: signal the bus thread, wait for it, tear down the "
        "pipeline.\nIdempotent — safe to call multiple times. Stream can be reopened with open() "
        "after close().");
    cls.def(
        "restart",
        [](stream::Stream& s) {
            raise_if_error(close_stream(s));
            raise_if_error(open_stream(s));
        },
        "restart($self)\n--\n\nStop and restart the pipeline.");
    cls.def(
        "__enter__",
        [](py::object self) {
            raise_if_error(open_stream(self.cast<stream::Stream&>()));
            return self;
        },
        "__enter__($self)\n--\n\nOpen the stream and return it. Raises RuntimeError as open() "
        "does.");
    cls.def(
        "__exit__",
        [](stream::Stream& s, py::object, py::object, py::object) {
            raise_if_error(close_stream(s));
            return false;
        },
        py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
        "__exit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\n"
        "Close the stream; never suppresses an exception. Raises RuntimeError as close() "
        "does.");
    add_frame_methods(cls);
    add_async_frame_methods(cls);
    add_async_lifecycle_methods(cls);
    add_inspection_methods(cls);
}

void register_h264_encoder(py::module_& m) {
    m.def(
        "h264_encoder",
        [] {
            std::string choice;
            {
                py::gil_scoped_release nogil;
                choice = pipeline::choose_h264_encoder();
            }
            drain_log_records();
            return choice;
        },
        "h264_encoder()\n--\n\n"
        "Name of the GStreamer H.264 encoder that streams use on this machine (the "
        "VANTREL_H264_ENCODER environment variable forces one).");
}

} // namespace vv::bindings
