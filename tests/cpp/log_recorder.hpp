// SPDX-License-Identifier: MIT
// A log backend for unit tests: keeps every record so tests can assert on exact lines.
#pragma once

#include "common/log.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace vv::testing {

struct Record {
    common::Target target;
    common::Level level;
    std::string text;
};

inline std::mutex& records_mutex() {
    static std::mutex m;
    return m;
}
inline std::vector<Record>& records() {
    static std::vector<Record> r;
    return r;
}
inline void clear_records() {
    std::lock_guard lock(records_mutex());
    records().clear();
}
inline std::vector<Record> take_records() {
    std::lock_guard lock(records_mutex());
    return std::move(records());
}
inline void install_log_recorder() {
    common::set_log_backend(
        common::LogBackend{[](common::Target, common::Level) { return true; },
                           [](common::Target t, common::Level l, std::string_view text) {
                               std::lock_guard lock(records_mutex());
                               records().push_back({t, l, std::string(text)});
                           }});
}

} // namespace vv::testing
