// SPDX-License-Identifier: MIT
// Frames sent without a copy: a Python buffer export handed over to GStreamer as read-only
// memory. GStreamer frees that memory on whichever thread drops it last, often a streaming
// thread that must never wait for the GIL, so freeing it only puts the export on a lock-free
// list; Python threads release what is on the list when they hold the GIL anyway (every frame
// call, close(), interpreter exit). The list holds at most the frames that were inside the
// pipeline at the previous drain: it is bounded by the pipeline's own bounded queues.
#pragma once

#include <memory>
#include <pybind11/pybind11.h>

namespace vv::bindings {

struct HeldExport;

// One export of a Python object's buffer, made in place (a Py_buffer must not move while it is
// exported). GIL held for every member.
class BufferExport {
  public:
    // PyObject_GetBuffer(obj, flags); a Python error is raised as error_already_set.
    BufferExport(PyObject* obj, int flags);
    ~BufferExport();
    BufferExport(const BufferExport&) = delete;
    BufferExport& operator=(const BufferExport&) = delete;

    const Py_buffer& view() const;
    // The export as memory to hand over (Stream::Payload's owner and release): GStreamer calls
    // release(owner) on any thread once done, which only puts it on the list.
    void* owner() const { return held_.get(); }
    static void release(void* owner) noexcept;
    // The payload took the export: from now on it belongs to GStreamer's buffer.
    void handed_over() { (void)held_.release(); }

  private:
    std::unique_ptr<HeldExport> held_;
};

// Releases the exports that GStreamer has finished with. GIL held; never raises.
void release_returned_exports() noexcept;

// Releases them at interpreter exit too. At import.
void install_export_release();

} // namespace vv::bindings
