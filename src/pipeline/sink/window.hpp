// SPDX-License-Identifier: MIT
// The window sink bin, and whether a window can be opened here: a display server (X11 or Wayland)
// whose socket accepts a connection, and a window sink that autovideosink would choose without
// crashing the process. Runs on the building thread; blocks for about a second at most.
#pragma once

#include "common/result.hpp"
#include "pipeline/sink/sink_bin.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace vv::pipeline {

inline constexpr std::string_view kNoDisplay =
    "no display available for Sink.display() (DISPLAY is not set or unreachable)";
inline constexpr std::string_view kNoWindowSink =
    "no display available for Sink.display() (no window sink could open the display)";

// Where the X server of a DISPLAY value listens: a local socket path (also tried as a Linux
// abstract socket) or a TCP host and port (6000 + display number).
struct XServerAddress {
    std::string unix_path; // empty for TCP
    std::string host;      // TCP only
    int port = 0;          // TCP only
};

// Parses "[protocol/][host]:display[.screen]" and "/path/to/socket:display". nullopt when the
// value has no valid display number.
std::optional<XServerAddress> parse_x_display(std::string_view display);

// The Wayland socket a WAYLAND_DISPLAY value names: itself when absolute, otherwise under
// `runtime_dir` (XDG_RUNTIME_DIR). nullopt when it is relative and there is no runtime dir.
std::optional<std::string> wayland_socket_path(std::string_view wayland_display,
                                               const char* runtime_dir);

// True when DISPLAY or WAYLAND_DISPLAY names a server whose socket accepts a connection.
// Always true on platforms without X11/Wayland (Windows, macOS), whose window sinks need neither.
bool display_server_reachable();

// Succeeds when a window sink can be shown: kNoDisplay when no display server is reachable,
// kNoWindowSink when autovideosink's probing would reach a sink that crashes the process
// (dfbvideosink) because every sink ranked ahead of it fails to open.
common::Result<void> check_display_available();

// videoconvert → autovideosink, after check_display_available().
BinResult build_display_sink_bin(bool live, std::size_t index);

} // namespace vv::pipeline
