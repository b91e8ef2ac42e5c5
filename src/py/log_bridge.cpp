// SPDX-License-Identifier: MIT
// Bridge from core log records to Python's logging. Any thread may write a record: it is only
// queued, with a sequence number and the writing thread's identity, so a GStreamer thread never
// waits for the GIL. The Python thread drains the queue on its way out of each call and waits
// for records of its call that another thread is still handing to Python; the "vv-log"
// dispatcher thread drains it otherwise.
#include "py/log_bridge.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "py/registry.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <set>
#include <string>
#include <thread>

namespace vv::bindings {

namespace {

using common::Level;
using common::Target;

struct Record {
    std::uint64_t seq = 0;
    Target target = Target::Stream;
    Level level = Level::Info;
    std::string text;
    // The thread that wrote the record: its id as threading.get_ident() reports it, and its
    // native name (used when it is not a Python thread).
    unsigned long thread_id = 0;
    std::string thread_name;
};

constexpr int kUncached = -1;

int python_level(Level l) {
    switch (l) {
    case Level::Error: return 40;
    case Level::Warn: return 30;
    case Level::Info: return 20;
    case Level::Debug: return 10;
    }
    return 10;
}

// Deliberately leaked: nothing here may be destroyed after the interpreter is gone.
struct Bridge {
    std::mutex mutex;                  // guards: queue, last_seq, in_flight, stopping
    std::condition_variable wake;      // the dispatcher: a record was queued
    std::condition_variable delivered; // draining callers: a record left another thread's hands
    std::deque<Record> queue;          // in sequence order
    std::uint64_t last_seq = 0;        // sequence number of the newest queued record
    std::set<std::uint64_t> in_flight; // taken from the queue, being handed to Python
    bool stopping = false;

    // Per target: the Python logger (leaked reference) and its enabled level, cached on the
    // target's first record and kept for the life of the process.
    std::array<PyObject*, 3> loggers{};
    std::array<std::atomic<int>, 3> levels{kUncached, kUncached, kUncached};
    PyObject* get_logger = nullptr; // logging.getLogger (leaked reference)
    PyObject* threading = nullptr;  // the threading module (leaked reference)

    std::atomic<bool> shutting_down{false};
};

Bridge& bridge() {
    static Bridge* b = new Bridge;
    return *b;
}

// Set while this thread hands records to Python: a handler that calls back into the module
// must not start a second drain underneath the first.
thread_local bool t_draining = false;

bool enabled(Target t, Level l) {
    int cached = bridge().levels[static_cast<std::size_t>(t)].load();
    // Until the first record has looked the logger up, keep everything; the drain filters.
    return cached == kUncached || python_level(l) >= cached;
}

std::string native_thread_name() {
    std::array<char, 64> name{};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0) return {};
    return name.data();
}

} // namespace

LogThread current_log_thread() {
    return {static_cast<unsigned long>(pthread_self()), native_thread_name()};
}

namespace {

// Set while this thread works for another (LogOnBehalfOf).
thread_local std::optional<LogThread> t_on_behalf_of;

void write(Target t, Level l, std::string_view text) {
    auto& b = bridge();
    if (b.shutting_down.load()) return;
    LogThread who = t_on_behalf_of ? *t_on_behalf_of : current_log_thread();
    Record r{0, t, l, std::string(text), who.id, std::move(who.name)};
    {
        std::lock_guard lock(b.mutex);
        r.seq = ++b.last_seq;
        b.queue.push_back(std::move(r));
    }
    b.wake.notify_one();
}

// The name logging shows for the writing thread: the Python thread's own name when the record
// came from a Python thread, the native name otherwise. GIL held.
PyObject* thread_name_of(Bridge& b, const Record& r) {
    PyObject* active = PyObject_GetAttrString(b.threading, "_active");
    PyObject* ident = PyLong_FromUnsignedLong(r.thread_id);
    PyObject* thread = active && ident ? PyDict_GetItemWithError(active, ident) : nullptr;
    PyObject* name = thread ? PyObject_GetAttrString(thread, "name") : nullptr;
    Py_XDECREF(ident);
    Py_XDECREF(active);
    PyErr_Clear();
    if (name) return name;
    return PyUnicode_DecodeUTF8(r.thread_name.data(), static_cast<Py_ssize_t>(r.thread_name.size()),
                                "replace");
}

// Emits one record through the target's logger; GIL held. Errors of handlers are reported
// the way logging reports them and never propagate into our calls.
void emit(Bridge& b, const Record& r) {
    auto idx = static_cast<std::size_t>(r.target);
    if (!b.loggers[idx]) {
        std::string name(common::target_name(r.target));
        for (auto pos = name.find("::"); pos != std::string::npos; pos = name.find("::"))
            name.replace(pos, 2, ".");
        PyObject* logger = PyObject_CallFunction(b.get_logger, "s", name.c_str());
        if (!logger) {
            PyErr_Clear();
            return;
        }
        PyObject* lvl = PyObject_CallMethod(logger, "getEffectiveLevel", nullptr);
        long level = lvl ? PyLong_AsLong(lvl) : 0;
        Py_XDECREF(lvl);
        PyErr_Clear();
        b.loggers[idx] = logger;
        b.levels[idx].store(static_cast<int>(level));
    }
    int level = python_level(r.level);
    if (level < b.levels[idx].load()) return;
    PyObject* logger = b.loggers[idx];
    // makeRecord + handle: the cached level decides, not the logger's current one.
    PyObject* name = PyObject_GetAttrString(logger, "name");
    PyObject* msg =
        PyUnicode_DecodeUTF8(r.text.data(), static_cast<Py_ssize_t>(r.text.size()), "replace");
    PyObject* record = name && msg
                           ? PyObject_CallMethod(logger, "makeRecord", "OisiOOO", name, level,
                                                 "(vantrel_video)", 0, msg, Py_None, Py_None)
                           : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(msg);
    if (record) {
        // makeRecord saw the thread that drains; the record belongs to the thread that wrote it.
        PyObject* ident = PyLong_FromUnsignedLong(r.thread_id);
        PyObject* thread_name = thread_name_of(b, r);
        if (ident && thread_name) {
            PyObject_SetAttrString(record, "thread", ident);
            PyObject_SetAttrString(record, "threadName", thread_name);
        }
        Py_XDECREF(ident);
        Py_XDECREF(thread_name);
        PyObject* res = PyObject_CallMethod(logger, "handle", "O", record);
        Py_XDECREF(res);
        Py_DECREF(record);
    }
    if (PyErr_Occurred()) PyErr_Print();
}

// Hands queued records up to sequence number `upto` to Python, in order; GIL held. With
// wait_for_others, it also returns only once no record up to `upto` is still being handed
// over by another thread, waiting for that without the GIL and without any lock held.
void drain_upto(std::uint64_t upto, bool wait_for_others) {
    auto& b = bridge();
    for (;;) {
        std::optional<Record> r;
        {
            std::lock_guard lock(b.mutex);
            if (b.stopping) return;
            if (!b.queue.empty() && b.queue.front().seq <= upto) {
                r = std::move(b.queue.front());
                b.queue.pop_front();
                b.in_flight.insert(r->seq);
            } else if (!wait_for_others || b.in_flight.empty() || *b.in_flight.begin() > upto) {
                return;
            }
        }
        if (r) {
            struct Done { // the record leaves our hands however emit() ends
                Bridge& b;
                std::uint64_t seq;
                ~Done() {
                    {
                        std::lock_guard lock(b.mutex);
                        b.in_flight.erase(seq);
                    }
                    b.delivered.notify_all();
                }
            } done{b, r->seq};
            emit(b, *r);
            continue;
        }
        // Another thread's handler has one of our records; it needs the GIL to finish.
        py::gil_scoped_release nogil;
        std::unique_lock lock(b.mutex);
        // Ends when that handler returns (it holds none of our locks) or at shutdown.
        b.delivered.wait(
            lock, [&] { return b.stopping || b.in_flight.empty() || *b.in_flight.begin() > upto; });
    }
}

void dispatcher() {
    common::set_thread_name("vv-log");
    auto& b = bridge();
    for (;;) {
        {
            std::unique_lock lock(b.mutex);
            // Ends only with the process: the thread is detached and parks here when idle.
            b.wake.wait(lock, [&] { return !b.queue.empty() || b.stopping; });
            if (b.stopping) return;
        }
        // Give a calling Python thread the first chance to drain its own records.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (b.shutting_down.load() || !Py_IsInitialized()) return;
        PyGILState_STATE g = PyGILState_Ensure();
        if (!b.shutting_down.load()) {
            t_draining = true;
            drain_upto(std::numeric_limits<std::uint64_t>::max(), false);
            t_draining = false;
        }
        PyGILState_Release(g);
    }
}

} // namespace

void drain_log_records() {
    auto& b = bridge();
    if (t_draining || b.shutting_down.load()) return; // a drain further up this stack goes on
    std::uint64_t upto = 0;
    {
        std::lock_guard lock(b.mutex);
        upto = b.last_seq; // everything this call can have caused is queued by now
    }
    t_draining = true;
    struct Reset {
        ~Reset() { t_draining = false; }
    } reset;
    drain_upto(upto, true);
}

void install_log_bridge(py::module_& m) {
    auto& b = bridge();
    py::module_ logging = py::module_::import("logging");
    b.get_logger = py::object(logging.attr("getLogger")).release().ptr(); // leaked on purpose
    b.threading = py::module_::import("threading").release().ptr();       // leaked on purpose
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
        br.delivered.notify_all();
    }));
    std::thread(dispatcher).detach();
    (void)m;
}

LogOnBehalfOf::LogOnBehalfOf(LogThread caller) { t_on_behalf_of = std::move(caller); }

LogOnBehalfOf::~LogOnBehalfOf() { t_on_behalf_of.reset(); }

} // namespace vv::bindings
