// SPDX-License-Identifier: MIT
// The bridge from core log records to Python's logging.
#pragma once

namespace vv::bindings {

// Hands queued records to Python's logging; the caller holds the GIL. Bindings call it on
// their way out so a caller's handlers have seen every record its call caused.
void drain_log_records();

} // namespace vv::bindings
