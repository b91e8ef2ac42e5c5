// SPDX-License-Identifier: MIT
// Wall-clock now in Unix-epoch nanoseconds (0 before 1970). Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace vv::common {

inline std::uint64_t wall_clock_ns() {
    auto d = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

inline std::uint64_t wall_clock_secs() { return wall_clock_ns() / 1'000'000'000ULL; }

} // namespace vv::common
