// SPDX-License-Identifier: MIT
// Names the calling thread (visible in debuggers and ps).
#pragma once

#include <pthread.h>

namespace vv::common {
inline void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }
} // namespace vv::common
