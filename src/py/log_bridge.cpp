// SPDX-License-Identifier: MIT
// Bridge from core log records to Python's logging. Any thread may write a record: it is only
// queued, so a GStreamer thread never waits for the GIL. A record written by a Python thread
// inside a call (or by a worker on its behalf) belongs to that call and is delivered by that
// thread on its way out of the call; every other record goes to the "vv-log" thread. No thread
// runs or waits for another thread's records, so a handler that blocks, or takes a lock that a
// caller holds, stalls nobody else.
#include "py/log_bridge.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "py/gil.hpp"
#include "py/registry.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <pybind11/eval.h>
#include <string>
#include <thread>

namespace vv::bindings {

namespace {

using common::Level;
using common::Target;

struct Record {
    Target target = Target::Stream;
    Level level = Level::Info;
    std::string text;
    // The thread that wrote the record: its id as threading.get_ident() reports it, and its
    // native name (used when it is not a Python thread).
    unsigned long thread_id = 0;
    std::string thread_name;
};

// Records waiting for a thread that does not deliver them (a handler that never returns):
// beyond this many, new ones are dropped rather than kept without bound.
constexpr std::size_t kMaxQueued = 10000;

int python_level(Level l) {
    switch (l) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    }
    return 10;
}

// Delivery in Python: the logger's level as it is now (isEnabledFor), the writing thread's
// identity, and a handler's exception treated as logging.Handler.handleError treats it. Only
// SystemExit and KeyboardInterrupt on a calling thread leave it, to be raised from that call.
constexpr const char* kDeliverSource = R"PY(
import logging, threading
_reporter = logging.Handler()

def deliver(logger, level, msg, thread, native_name, catch_all):
    if not logger.isEnabledFor(level):
        return
    record = logger.makeRecord(logger.name, level, "(vantrel_video)", 0, msg, None, None)
    owner = threading._active.get(thread)
    record.thread = thread
    record.threadName = owner.name if owner is not None else native_name
    try:
        logger.handle(record)
    except Exception:
        _reporter.handleError(record)
    except BaseException:
        if not catch_all:
            raise
        _reporter.handleError(record)
)PY";

// Deliberately leaked: nothing here may be destroyed after the interpreter is gone.
struct Bridge {
    std::mutex mutex;             // guards: queue, dispatcher_running, stopping
    std::condition_variable wake; // the log thread: a record was queued
    std::deque<Record> queue;     // records for the log thread, in order
    bool dispatcher_running = false;
    bool stopping = false;

    std::array<PyObject*, 3> loggers{}; // per target (leaked references); GIL held
    PyObject* get_logger = nullptr;     // logging.getLogger (leaked reference)
    PyObject* deliver = nullptr;        // the Python delivery function (leaked reference)

    std::atomic<bool> shutting_down{false};
};

Bridge& bridge() {
    static Bridge* b = new Bridge;
    return *b;
}

} // namespace

struct CallRecords {
    std::mutex mutex; // guards: records, open
    std::deque<Record> records;
    bool open = true; // false once the call has ended: later records go to the log thread
    // A handler's SystemExit or KeyboardInterrupt to raise from the call (strong reference,
    // touched only with the GIL by the calling thread).
    PyObject* pending = nullptr;
};

namespace {

// The call the current Python thread is in (set by LogScope), and the caller a worker acts for.
thread_local std::shared_ptr<CallRecords> t_call;
thread_local std::optional<LogThread> t_on_behalf_of;

bool enabled(Target, Level) {
    // The logger's level is asked at delivery, so that a change applies to the next record;
    // no record is logged per buffer, so formatting the others costs little.
    return !bridge().shutting_down.load();
}

std::string native_thread_name() {
    std::array<char, 64> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
    return name.data();
}

void dispatcher();

// Queues a record for the log thread, starting it when it is not running (the first record
// after fork() in a child, which has no such thread).
void to_log_thread(Record r) {
    auto& b = bridge();
    bool start = false;
    {
        std::lock_guard lock(b.mutex);
        if (b.stopping || b.queue.size() >= kMaxQueued) return;
        b.queue.push_back(std::move(r));
        start = !b.dispatcher_running;
        b.dispatcher_running = true;
    }
    if (start) {
        try {
            std::thread(dispatcher).detach();
        } catch (const std::system_error&) {
            std::lock_guard lock(b.mutex);
            b.dispatcher_running = false; // tried again with the next record
        }
    }
    b.wake.notify_one();
}

// Appends to a call's records; false once the call has ended.
bool to_call(CallRecords& call, Record& r) {
    std::lock_guard lock(call.mutex);
    if (!call.open) return false;
    if (call.records.size() < kMaxQueued) call.records.push_back(std::move(r));
    return true;
}

void write(Target t, Level l, std::string_view text) {
    if (bridge().shutting_down.load()) return;
    std::shared_ptr<CallRecords> call;
    LogThread who;
    if (t_on_behalf_of) {
        who = *t_on_behalf_of;
        call = who.call;
    } else {
        who = current_log_thread();
        call = t_call;
    }
    Record r{t, l, std::string(text), who.id, std::move(who.name)};
    if (call && to_call(*call, r)) return;
    to_log_thread(std::move(r));
}

PyObject* logger_of(Bridge& b, Target t) {
    auto idx = static_cast<std::size_t>(t);
    if (!b.loggers[idx]) {
        std::string name(common::target_name(t));
        for (auto pos = name.find("::"); pos != std::string::npos; pos = name.find("::"))
            name.replace(pos, 2, ".");
        b.loggers[idx] = PyObject_CallFunction(b.get_logger, "s", name.c_str());
    }
    return b.loggers[idx];
}

// Emits one record; GIL held. On a calling thread (`pending` given), a handler's SystemExit
// or KeyboardInterrupt is kept there (the first one) for the call to raise; every other
// failure is reported as unraisable and never propagates.
void emit(Bridge& b, const Record& r, PyObject** pending) {
    PyObject* logger = logger_of(b, r.target);
    if (!logger) {
        PyErr_Clear();
        return;
    }
    PyObject* result = PyObject_CallFunction(
        b.deliver, "OiNkNO", logger, python_level(r.level),
        PyUnicode_DecodeUTF8(r.text.data(), static_cast<Py_ssize_t>(r.text.size()), "replace"),
        r.thread_id,
        PyUnicode_DecodeUTF8(r.thread_name.data(), static_cast<Py_ssize_t>(r.thread_name.size()),
                             "replace"),
        pending ? Py_False : Py_True);
    if (result) {
        Py_DECREF(result);
        return;
    }
    if (pending && PyErr_ExceptionMatches(PyExc_Exception) == 0) {
        PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
        PyErr_Fetch(&type, &value, &tb);
        PyErr_NormalizeException(&type, &value, &tb);
        if (value && tb) PyException_SetTraceback(value, tb);
        Py_XDECREF(type);
        Py_XDECREF(tb);
        if (*pending == nullptr)
            *pending = value;
        else
            Py_XDECREF(value);
        return;
    }
    PyErr_WriteUnraisable(b.deliver);
}

void dispatcher() {
    common::set_thread_name("vv-log");
    auto& b = bridge();
    for (;;) {
        std::deque<Record> batch;
        {
            std::unique_lock lock(b.mutex);
            // Ends only with the process: the thread is detached and parks here when idle.
            b.wake.wait(lock, [&] { return !b.queue.empty() || b.stopping; });
            if (b.stopping) return;
            batch.swap(b.queue);
        }
        PyGILState_STATE g{};
        if (b.shutting_down.load() || !ensure_gil(g)) return;
        for (const auto& r : batch) {
            if (b.shutting_down.load()) break;
            emit(b, r, nullptr);
        }
        PyGILState_Release(g);
    }
}

// Delivers the current call's records in order; GIL held.
void drain_call() {
    auto call = t_call;
    if (!call) return;
    auto& b = bridge();
    for (;;) {
        Record r;
        {
            std::lock_guard lock(call->mutex);
            if (call->records.empty()) return;
            r = std::move(call->records.front());
            call->records.pop_front();
        }
        if (b.shutting_down.load()) continue;
        emit(b, r, &call->pending);
    }
}

} // namespace

LogThread current_log_thread() {
    return {static_cast<unsigned long>(pthread_self()), native_thread_name(), t_call};
}

LogScope::LogScope() : outer_(std::move(t_call)) { t_call = std::make_shared<CallRecords>(); }

LogScope::~LogScope() {
    std::deque<Record> left;
    PyObject* pending = nullptr;
    {
        std::lock_guard lock(t_call->mutex);
        t_call->open = false;
        left.swap(t_call->records);
        pending = t_call->pending;
        t_call->pending = nullptr;
    }
    // Raised nowhere: the call ended by another exception, which wins.
    Py_XDECREF(pending);
    for (auto& r : left) to_log_thread(std::move(r));
    t_call = std::move(outer_);
}

void drain_log_records_deferred() { drain_call(); }

bool log_exception_pending() { return t_call && t_call->pending != nullptr; }

void drain_log_records() {
    drain_call();
    if (!t_call || !t_call->pending) return;
    PyObject* exc = t_call->pending;
    t_call->pending = nullptr;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

void install_log_bridge(py::module_& m) {
    auto& b = bridge();
    py::module_ logging = py::module_::import("logging");
    b.get_logger = py::object(logging.attr("getLogger")).release().ptr(); // leaked on purpose
    py::dict scope;
    py::exec(kDeliverSource, scope);
    b.deliver = py::object(scope["deliver"]).release().ptr(); // leaked on purpose
    common::set_log_backend({enabled, write});

    // Records are dropped once the interpreter starts to shut down.
    py::module_::import("atexit").attr("register")(py::cpp_function([] {
        auto& br = bridge();
        br.shutting_down.store(true);
        {
            std::lock_guard lock(br.mutex);
            br.stopping = true;
            br.queue.clear();
        }
        br.wake.notify_all();
    }));
    // fork(): the child gets the bridge's lock free and no log thread (it starts again with
    // the child's first record); records queued in the parent are the parent's to deliver.
    pthread_atfork([] { bridge().mutex.lock(); }, [] { bridge().mutex.unlock(); },
                   [] {
                       auto& br = bridge();
                       br.queue.clear();
                       br.dispatcher_running = false;
                       br.mutex.unlock();
                   });
    (void)m;
}

LogOnBehalfOf::LogOnBehalfOf(LogThread caller) { t_on_behalf_of = std::move(caller); }

LogOnBehalfOf::~LogOnBehalfOf() { t_on_behalf_of.reset(); }

} // namespace vv::bindings
