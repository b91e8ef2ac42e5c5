// SPDX-License-Identifier: MIT
// The bridge from core log records to Python's logging.
#pragma once

#include <string>

namespace vv::bindings {

// Hands queued records to Python's logging; the caller holds the GIL. Bindings call it on
// their way out so a caller's handlers have seen every record its call caused.
void drain_log_records();

// The identity of the calling thread as the bridge records it.
struct LogThread {
    unsigned long id = 0;
    std::string name;
};
LogThread current_log_thread();

// While alive, records this thread writes are shown as written by `caller`: a worker that does
// a Python thread's work (an open() that the thread watches) logs in that thread's name.
class LogOnBehalfOf {
  public:
    explicit LogOnBehalfOf(LogThread caller);
    ~LogOnBehalfOf();
    LogOnBehalfOf(const LogOnBehalfOf&) = delete;
    LogOnBehalfOf& operator=(const LogOnBehalfOf&) = delete;
};

} // namespace vv::bindings
