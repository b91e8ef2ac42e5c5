// SPDX-License-Identifier: MIT
// Local capture: the camera and screen source bins and the element behind them. Where the
// platform's own capture element of the API exists (Media Foundation, Direct3D 11) it is used as
// is; elsewhere a camera is the Nth "Video/Source" device of GStreamer's device monitor and the
// screen is an X11 screen captured by ximagesrc. Building thread only.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <cstdint>
#include <gst/gst.h>
#include <string>
#include <vector>

namespace vv::common {
template <> struct RefTraits<GstDevice> : GstObjectTraits<GstDevice> {};
template <> struct RefTraits<GstDeviceMonitor> : GstObjectTraits<GstDeviceMonitor> {};
} // namespace vv::common

namespace vv::pipeline {

// The device class a camera must have.
inline constexpr const char* kVideoCaptureClass = "Video/Source";

// The element of the `index`-th device of class "Video/Source" in `devices` (borrowed, in the
// monitor's order; devices of other classes are skipped). Errors: no such index (naming it and
// how many capture devices there are), or the device making no element.
common::Result<common::Ref<GstElement>>
capture_element_from_devices(const std::vector<GstDevice*>& devices, std::uint32_t index);

// The video capture devices GStreamer's device monitor lists now.
std::vector<common::Ref<GstDevice>> list_video_capture_devices();

// "mfvideosrc" with "device-index" where it exists, else the device monitor's choice.
common::Result<common::Ref<GstElement>> make_camera_element(std::uint32_t device_index);

// The ximagesrc display name for X11 screen `screen` on `display` (a DISPLAY value): any screen
// suffix of the value is replaced. Empty when the value names no X display.
std::string x_screen_display_name(const std::string& display, std::uint32_t screen);

// "d3d11screencapturesrc" with "monitor-index" where it exists, else ximagesrc on that screen of
// the X display in DISPLAY, checked to open it now.
common::Result<common::Ref<GstElement>> make_screen_capture_element(std::uint32_t monitor_index);

// The camera source bin: the capture element, then the camera chain.
common::Result<common::Ref<GstElement>> build_camera_src_bin(const args::src::Camera& s);
// "video/x-raw" with the resolution's width and height (saturated at the largest gint).
common::Ref<GstCaps> camera_size_caps(const args::Resolution& resolution);
// The camera chain after its capture element (owned by the bin on success): scale and size
// filter when a resolution is given, then the leaky queue.
common::Result<common::Ref<GstElement>>
build_camera_chain_bin(common::Ref<GstElement> capture,
                       const std::optional<args::Resolution>& resolution);
// The screen-capture source bin: capture element, videoconvert, leaky queue.
common::Result<common::Ref<GstElement>> build_display_src_bin(const args::src::Display& s);

} // namespace vv::pipeline
