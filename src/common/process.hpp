// SPDX-License-Identifier: MIT
// The id of the calling process: state made before a fork() is told apart from the child's.
#pragma once

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace vv::common {

inline long current_process() {
#if defined(_WIN32)
    return static_cast<long>(_getpid());
#else
    return static_cast<long>(getpid());
#endif
}

} // namespace vv::common
