// SPDX-License-Identifier: MIT
// GIL re-acquisition that survives interpreter exit (see gil.hpp). Any thread.
#include "py/gil.hpp"

#include <chrono>
#include <cxxabi.h>
#include <thread>

namespace vv::bindings {

namespace {

// The process is exiting: this thread waits for it without holding anything of ours.
[[noreturn]] void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

void restore_gil(PyThreadState* state) {
    // No check for finalization first: the thread that finalizes takes the GIL back here too.
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        // Python ends this thread (finalization began while it waited for the GIL). Unwinding
        // would run destructors without the GIL and through noexcept frames: stay here instead.
        // The handler never completes, so the unwind is neither finished nor discarded.
        park_forever();
    }
}

bool ensure_gil(PyGILState_STATE& state) {
    if (!Py_IsInitialized() || interpreter_finalizing()) return false;
    try {
        state = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
        park_forever();
    }
    return true;
}

} // namespace vv::bindings
