// SPDX-License-Identifier: MIT
// The bridge from core log records to Python's logging.
#pragma once

#include <memory>
#include <string>

namespace vv::bindings {

// The records of one Python call, delivered by the calling thread on its way out of the call.
struct CallRecords;

// Marks one call from Python into the module (a pybind11 call guard): records written by the
// calling thread meanwhile, or by workers on its behalf, are this call's. Whatever the call
// has not delivered when it ends goes to the log thread. GIL held.
class LogScope {
  public:
    LogScope();
    ~LogScope();
    LogScope(const LogScope&) = delete;
    LogScope& operator=(const LogScope&) = delete;

  private:
    std::shared_ptr<CallRecords> outer_;
};

// Hands the current call's records to Python's logging, in order, on this thread; never
// waits for another thread's records. Then raises a SystemExit or KeyboardInterrupt that a
// handler raised (now or in an earlier drain of this call). GIL held.
void drain_log_records();
// As drain_log_records, but a handler's SystemExit or KeyboardInterrupt stays pending for the
// next drain_log_records of this call: for drains while work of the call is still under way.
void drain_log_records_deferred();
// Whether a handler's SystemExit or KeyboardInterrupt waits to be raised from this call.
bool log_exception_pending();

// The identity of the calling thread as the bridge records it, and the call it is in.
struct LogThread {
    unsigned long id = 0;
    std::string name;
    std::shared_ptr<CallRecords> call;
};
LogThread current_log_thread();

// While alive, records this thread writes are shown as written by `caller` and belong to its
// call: a worker that does a Python thread's work (an open() that the thread watches).
class LogOnBehalfOf {
  public:
    explicit LogOnBehalfOf(LogThread caller);
    ~LogOnBehalfOf();
    LogOnBehalfOf(const LogOnBehalfOf&) = delete;
    LogOnBehalfOf& operator=(const LogOnBehalfOf&) = delete;
};

} // namespace vv::bindings
