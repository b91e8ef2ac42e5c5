// SPDX-License-Identifier: MIT
// Sizes and indices are unsigned in the API; GStreamer's caps fields and index properties are
// gint. Values past the largest gint saturate instead of wrapping into negative numbers.
#pragma once

#include <cstdint>
#include <glib.h>

namespace vv::pipeline {

constexpr gint saturate_gint(std::uint32_t v) {
    return v > static_cast<std::uint32_t>(G_MAXINT) ? G_MAXINT : static_cast<gint>(v);
}

} // namespace vv::pipeline
