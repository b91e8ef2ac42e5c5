// SPDX-License-Identifier: MIT
// One LoopWaker per asyncio event loop: the loop watches its WakeSignal with add_reader, and
// when a streaming thread fires a waiter, the loop resolves that waiter's future on its own
// thread. No thread per waiter, no polling, and the streaming thread never takes the GIL.
// Event-loop thread, GIL held.
#pragma once

#include "stream/sample_waiters.hpp"

#include <memory>
#include <pybind11/pybind11.h>
#include <utility>
#include <vector>

namespace vv::bindings {

namespace py = pybind11;

class LoopWaker {
  public:
    // The waker of `loop` (its Python object), made and registered with the loop on first use.
    // RuntimeError when the loop cannot watch a descriptor (no add_reader) or none is left.
    static py::object of(py::handle loop);

    // A new waiter that fires this loop's signal.
    std::shared_ptr<stream::SampleWaiter> new_waiter() const;
    // Resolves `future` with None once `waiter` has fired (unless it is done by then).
    void watch(std::shared_ptr<stream::SampleWaiter> waiter, py::object future);
    // Forgets the waiter's future, fired or not.
    void forget(const stream::SampleWaiter* waiter);

    explicit LoopWaker(std::shared_ptr<stream::WakeSignal> signal) : signal_(std::move(signal)) {}
    // The loop's reader callback.
    void on_readable();

  private:
    struct Entry {
        std::shared_ptr<stream::SampleWaiter> waiter;
        // Weak: the waker lives in a table keyed by its loop, and a strong future would keep
        // that loop (and the Task waiting on it) alive for ever once the loop is closed.
        py::weakref future;
    };
    std::shared_ptr<stream::WakeSignal> signal_;
    std::vector<Entry> pending_; // guarded by the GIL
};

// asyncio.get_running_loop(): RuntimeError when no loop runs in this thread.
py::object running_loop();

// Sets `future`'s result to None unless it is done (for timers: loop.call_at(t, f, future)).
py::object resolve_pending_callback();

// Registers the private class that carries LoopWaker.
void register_loop_waker_class(py::module_& m);

} // namespace vv::bindings
