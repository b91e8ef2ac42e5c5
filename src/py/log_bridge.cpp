// SPDX-License-Identifier: MIT
// Bridge from core log records to Python's logging. Any thread may write a record: it is only
// queued, so a GStreamer thread never waits for the GIL. The Python thread drains the queue on
// its way out of each call, and the "vv-log" dispatcher thread drains it otherwise.
#include "py/log_bridge.hpp"

#include "common/log.hpp"
#include "common/thread_name.hpp"
#include "py/registry.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace vv::bindings {

namespace {

using common::Level;
using common::Target;

struct Record {
    Target target;
    Level level;
    std::string text;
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
    std::mutex mutex; // guards: queue, stopping
    std::condition_variable wake;
    std::deque<Record> queue;
    bool stopping = false;

    // Per target: the Python logger (leaked reference) and its enabled level, cached on the
    // target's first record and kept for the life of the process.
    std::array<PyObject*, 3> loggers{};
    std::array<std::atomic<int>, 3> levels{kUncached, kUncached, kUncached};
    PyObject* get_logger = nullptr; // logging.getLogger

    std::atomic<bool> shutting_down{false};
    bool draining = false; // guarded by the GIL
};

Bridge& bridge() {
    static Bridge* b = new Bridge;
    return *b;
}

bool enabled(Target t, Level l) {
    int cached = bridge().levels[static_cast<std::size_t>(t)].load();
    // Until the first record has looked the logger up, keep everything; the drain filters.
    return cached == kUncached || python_level(l) >= cached;
}

void write(Target t, Level l, std::string_view text) {
    auto& b = bridge();
    if (b.shutting_down.load()) return;
    {
        std::lock_guard lock(b.mutex);
        b.queue.push_back({t, l, std::string(text)});
    }
    b.wake.notify_one();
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
    PyObject* record = name && msg ? PyObject_CallMethod(logger, "makeRecord", "OisiOOO", name,
                                                         level, "(vantrel_video)", 0, msg,
                                                         Py_None, Py_None)
                                   : nullptr;
    Py_XDECREF(name);
    Py_XDECREF(msg);
    if (record) {
        PyObject* res = PyObject_CallMethod(logger, "handle", "O", record);
        Py_XDECREF(res);
        Py_DECREF(record);
    }
    if (PyErr_Occurred()) PyErr_Print();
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
        if (!b.shutting_down.load()) drain_log_records();
        PyGILState_Release(g);
    }
}

} // namespace

void drain_log_records() {
    auto& b = bridge();
    if (b.draining || b.shutting_down.load()) return; // a drain further up the stack goes on
    b.draining = true;
    for (;;) {
        Record r;
        {
            std::lock_guard lock(b.mutex);
            if (b.queue.empty()) break;
            r = std::move(b.queue.front());
            b.queue.pop_front();
        }
        emit(b, r);
    }
    b.draining = false;
}

void install_log_bridge(py::module_& m) {
    auto& b = bridge();
    py::module_ logging = py::module_::import("logging");
    b.get_logger = py::object(logging.attr("getLogger")).release().ptr(); // leaked on purpose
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
    std::thread(dispatcher).detach();
    (void)m;
}

} // namespace vv::bindings
