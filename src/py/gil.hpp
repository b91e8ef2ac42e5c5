// SPDX-License-Identifier: MIT
// Releasing the GIL and taking it back where Python may end the thread. At interpreter exit
// Python ends a daemon thread that asks for the GIL by unwinding it (pthread_exit); an unwind
// through a noexcept frame (a destructor such as pybind11's gil_scoped_release) aborts the
// process. Every re-acquisition here catches that unwind and parks the thread instead, so the
// main thread finishes the exit and the process ends with its own exit code. Any thread.
#pragma once

#include <pybind11/pybind11.h>

namespace vv::bindings {

// Whether the interpreter has begun to finalize. Any thread, with or without the GIL.
bool interpreter_finalizing() noexcept;

// Takes the GIL back for `state` (from PyEval_SaveThread). When Python ends this thread instead
// (a daemon thread at interpreter exit) it never returns: the thread sleeps until the process
// ends and touches Python no more.
void restore_gil(PyThreadState* state);

// The GIL released for the lifetime of this object; to be used instead of gil_scoped_release
// (whose destructor cannot survive Python ending the thread).
class ReleasedGil {
  public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ~ReleasedGil() { restore_gil(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

  private:
    PyThreadState* state_;
};

// PyGILState_Ensure for the module's own threads: false when the interpreter is finalizing or
// gone (the caller must not touch Python); never returns when Python ends the thread meanwhile.
bool ensure_gil(PyGILState_STATE& state);

} // namespace vv::bindings
