// SPDX-License-Identifier: MIT
// Process-wide log backend; the pointers are set once at import, read from any thread.
#include "common/log.hpp"

#include <atomic>

namespace vv::common {

namespace {
std::atomic<bool (*)(Target, Level)> g_enabled{nullptr};
std::atomic<void (*)(Target, Level, std::string_view)> g_write{nullptr};
} // namespace

std::string_view target_name(Target t) {
    switch (t) {
    case Target::Pipeline: return "vantrel_video::pipeline";
    case Target::Stream: return "vantrel_video::stream";
    case Target::Whip: return "vantrel_video::whip";
    }
    return "vantrel_video";
}

void set_log_backend(LogBackend backend) {
    g_write.store(backend.write);
    g_enabled.store(backend.enabled);
}

bool log_enabled(Target t, Level l) {
    auto f = g_enabled.load();
    return f != nullptr && f(t, l);
}

void log_write(Target t, Level l, std::string_view text) {
    if (auto f = g_write.load()) f(t, l, text);
}

} // namespace vv::common
