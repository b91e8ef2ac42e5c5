// SPDX-License-Identifier: MIT
// Coroutines written in C++: objects that asyncio's Task drives through send/throw/close as it
// drives an `async def`, so that await, create_task, wait_for and gather take them. Each step
// either waits for an asyncio future of the running loop or finishes. Event-loop thread, GIL held.
#pragma once

#include <memory>
#include <pybind11/pybind11.h>
#include <vector>

namespace vv::bindings {

namespace py = pybind11;

class Coroutine {
  public:
    // What one step did: wait for `future`, or finish with `result`.
    struct Step {
        py::object future;
        py::object result;
        bool done = false;
    };
    static Step wait(py::object future) { return {std::move(future), {}, false}; }
    static Step finish(py::object result) { return {{}, std::move(result), true}; }

    explicit Coroutine(const char* qualname) : qualname_(qualname) {}
    Coroutine(const Coroutine&) = delete;
    Coroutine& operator=(const Coroutine&) = delete;
    virtual ~Coroutine() = default;

    // The first step, and each step after the awaited future is done. An exception ends the
    // coroutine with it.
    virtual Step resume() = 0;
    // `exc` thrown in where it waits (a cancellation). By default: release, then raise it.
    virtual Step thrown(py::object exc);
    // Lets go of whatever a wait holds (registrations, timers, the stream): the coroutine is
    // closed, finished or failed. Called once more by the destructor of a concrete class.
    virtual void release() {}
    // The Python objects this coroutine holds, for the garbage collector: a Task that waits on
    // a future the coroutine holds is a cycle only the collector can end (an event loop closed
    // while an await was pending).
    virtual std::vector<py::object*> references() { return {}; }

    const char* qualname() const { return qualname_; }
    bool finished = false;

  private:
    const char* qualname_;
};

// Raises the exception instance `exc` (as a pybind11 error_already_set).
[[noreturn]] void raise_exception(py::handle exc);

// The Python object of a coroutine (it takes ownership).
py::object coroutine_object(std::unique_ptr<Coroutine> coroutine);

// Registers the private class that carries every Coroutine.
void register_coroutine_class(py::module_& m);

} // namespace vv::bindings
