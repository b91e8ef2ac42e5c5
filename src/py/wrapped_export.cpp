// SPDX-License-Identifier: MIT
// Python buffer exports held by GStreamer memory, and the list on which GStreamer returns them
// (see wrapped_export.hpp). The list is a lock-free stack: a push never blocks a streaming
// thread, and fork() cannot leave a lock taken in the child, which simply releases what its
// copy of the list holds.
#include "py/wrapped_export.hpp"

#include <atomic>

namespace vv::bindings {

struct HeldExport {
    Py_buffer view{};
    HeldExport* next = nullptr; // on the release list
};

namespace {

std::atomic<HeldExport*> g_returned{nullptr};

} // namespace

BufferExport::BufferExport(PyObject* obj, int flags) : held_(std::make_unique<HeldExport>()) {
    if (PyObject_GetBuffer(obj, &held_->view, flags) != 0) {
        held_.reset();
        throw pybind11::error_already_set();
    }
}

BufferExport::~BufferExport() {
    if (held_) PyBuffer_Release(&held_->view);
}

const Py_buffer& BufferExport::view() const { return held_->view; }

// GStreamer is done with the memory: any thread, GIL or not. A push, nothing of Python's.
void BufferExport::release(void* owner) noexcept {
    auto* held = static_cast<HeldExport*>(owner);
    HeldExport* head = g_returned.load(std::memory_order_relaxed);
    do {
        held->next = head;
    } while (!g_returned.compare_exchange_weak(head, held, std::memory_order_release,
                                               std::memory_order_relaxed));
}

void release_returned_exports() noexcept {
    HeldExport* held = g_returned.exchange(nullptr, std::memory_order_acquire);
    while (held) {
        HeldExport* next = held->next;
        PyBuffer_Release(&held->view);
        delete held;
        held = next;
    }
}

void install_export_release() {
    // Streams closed by then have returned their frames; any returned later stay on the list
    // (Python is gone) and end with the process.
    pybind11::module_::import("atexit").attr("register")(
        pybind11::cpp_function([] { release_returned_exports(); }));
}

} // namespace vv::bindings
