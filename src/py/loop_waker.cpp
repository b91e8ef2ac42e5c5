// SPDX-License-Identifier: MIT
// LoopWaker: the event loop's side of the wake-up path, and the few asyncio functions the
// coroutines call, looked up once. Event-loop thread, GIL held.
#include "py/loop_waker.hpp"

#include <algorithm>
#include <pybind11/gil_safe_call_once.h>

namespace vv::bindings {

namespace {

// The asyncio pieces the coroutines use, made once on first use (import asyncio only when a
// program uses it). Never released: a static py::object would be after the interpreter has gone.
struct Cache {
    py::object get_running_loop;
    py::object wakers; // loop -> its waker, gone with the loop
    py::object resolve_pending;
    py::object on_readable;
};

const Cache& cache() {
    // GIL-safe: a second thread waits for the first without holding the GIL.
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Cache*> storage;
    return *storage
                .call_once_and_store_result([] {
                    auto* c = new Cache;
                    c->get_running_loop = py::module_::import("asyncio").attr("get_running_loop");
                    c->wakers = py::module_::import("weakref").attr("WeakKeyDictionary")();
                    c->resolve_pending = py::cpp_function([](py::object future) {
                        if (!future.attr("done")().cast<bool>())
                            future.attr("set_result")(py::none());
                    });
                    c->on_readable = py::cpp_function([](LoopWaker& w) { w.on_readable(); });
                    return c;
                })
                .get_stored();
}

} // namespace

py::object running_loop() { return cache().get_running_loop(); }

py::object resolve_pending_callback() { return cache().resolve_pending; }

py::object LoopWaker::of(py::handle loop) {
    const py::object& table = cache().wakers;
    py::object found = table.attr("get")(loop);
    if (!found.is_none()) return found;
    auto signal = stream::WakeSignal::create();
    if (!signal) throw std::runtime_error("no file descriptor left to wake the event loop");
    py::object waker = py::cast(new LoopWaker(signal), py::return_value_policy::take_ownership);
    try {
        // The loop's reader holds the waker: it lives as long as the loop watches for it.
        loop.attr("add_reader")(signal->fd(), cache().on_readable, waker);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_NotImplementedError)) throw;
        throw std::runtime_error("this event loop cannot watch file descriptors (add_reader): "
                                 "use a selector event loop");
    }
    table[loop] = waker;
    return waker;
}

std::shared_ptr<stream::SampleWaiter> LoopWaker::new_waiter() const {
    return std::make_shared<stream::SampleWaiter>(signal_);
}

void LoopWaker::watch(std::shared_ptr<stream::SampleWaiter> waiter, py::object future) {
    pending_.push_back({std::move(waiter), py::weakref(future)});
}

void LoopWaker::forget(const stream::SampleWaiter* waiter) {
    std::erase_if(pending_, [&](const Entry& e) { return e.waiter.get() == waiter; });
}

void LoopWaker::on_readable() {
    // Cleared first: a waiter fired from now on signals again, so none is missed.
    signal_->clear();
    std::vector<py::object> ready;
    std::erase_if(pending_, [&](Entry& e) {
        if (!e.waiter->fired()) return false;
        py::object future = e.future(); // None when nobody holds it any more
        if (!future.is_none()) ready.push_back(std::move(future));
        return true;
    });
    // set_result only schedules the awaiting tasks; none runs inside this loop.
    for (auto& future : ready)
        if (!future.attr("done")().cast<bool>()) future.attr("set_result")(py::none());
}

void register_loop_waker_class(py::module_& m) {
    py::class_<LoopWaker>(m, "_LoopWaker",
                          "Wakes one event loop when a stream has frames for its waiters.");
}

} // namespace vv::bindings
