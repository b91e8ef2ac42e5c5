// SPDX-License-Identifier: MIT
// StreamError: the one error type of the runtime, carried by value between threads.
#pragma once

#include <string>

namespace vv::common {

struct StreamError {
    enum class Kind { GstInit, Build, NotPlaying, WhipNegotiation, Config, Pipeline };
    Kind kind = Kind::Pipeline;
    std::string text; // payload; unused for NotPlaying

    static StreamError gst_init(std::string t) { return {Kind::GstInit, std::move(t)}; }
    static StreamError build(std::string t) { return {Kind::Build, std::move(t)}; }
    static StreamError not_playing() { return {Kind::NotPlaying, {}}; }
    static StreamError whip(std::string t) { return {Kind::WhipNegotiation, std::move(t)}; }
    static StreamError config(std::string t) { return {Kind::Config, std::move(t)}; }
    static StreamError pipeline(std::string t) { return {Kind::Pipeline, std::move(t)}; }

    // The text users see (RuntimeError message, log lines).
    std::string display() const {
        switch (kind) {
        case Kind::GstInit: return "GStreamer init failed: " + text;
        case Kind::Build: return "pipeline build failed: " + text;
        case Kind::NotPlaying:
            return "pipeline failed to reach Playing state (no error details available — check "
                   "GStreamer debug logs)";
        case Kind::WhipNegotiation: return "WHIP negotiation failed: " + text;
        case Kind::Config: return "configuration error: " + text;
        case Kind::Pipeline: return "pipeline error: " + text;
        }
        return text;
    }
};

} // namespace vv::common
