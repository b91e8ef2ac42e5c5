// SPDX-License-Identifier: MIT
// The core's one logging interface: target, level, text. src/py installs the bridge to
// Python's logging at import; tests install a recorder. Callable from any thread; never blocks.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace vv::common {

enum class Target { Pipeline, Stream, Whip };
enum class Level { Error, Warn, Info, Debug };

// "vantrel_video::pipeline" etc.
std::string_view target_name(Target t);

struct LogBackend {
    // Whether a record at this level would be kept; must not block.
    bool (*enabled)(Target, Level) = nullptr;
    // Takes one record; must not block (it may queue the record).
    void (*write)(Target, Level, std::string_view) = nullptr;
};

// Installs the process-wide backend. Without one, records are dropped.
void set_log_backend(LogBackend backend);
bool log_enabled(Target t, Level l);
void log_write(Target t, Level l, std::string_view text);

namespace detail {
inline void format_into(std::ostringstream& os, std::string_view f) { os << f; }
template <class A, class... Rest>
void format_into(std::ostringstream& os, std::string_view f, const A& a, const Rest&... rest) {
    auto pos = f.find("{}");
    if (pos == std::string_view::npos) {
        os << f;
        return;
    }
    os << f.substr(0, pos) << a;
    format_into(os, f.substr(pos + 2), rest...);
}
} // namespace detail

// Replaces each "{}" in turn with the streamed argument.
template <class... Args> std::string format(std::string_view f, const Args&... args) {
    std::ostringstream os;
    detail::format_into(os, f, args...);
    return os.str();
}

// A number of seconds with one decimal, as log lines print delays.
inline std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

} // namespace vv::common

// Formats only when the record would be kept.
#define VV_LOG(target, level, ...)                                                                 \
    do {                                                                                           \
        if (::vv::common::log_enabled((target), (level)))                                          \
            ::vv::common::log_write((target), (level), ::vv::common::format(__VA_ARGS__));         \
    } while (0)
