// SPDX-License-Identifier: MIT
// Text forms of sources and sinks used by the startup summary line.
#pragma once

#include "args/types.hpp"

#include <string>
#include <string_view>

namespace vv::args {

// "Test", "Camera { device_index: 0, resolution: None }", ...
std::string src_text_form(const Src& s);
// A text value between double quotes with escapes.
std::string quoted(std::string_view s);
// The variant name of a source ("Test", "UdpRtp", ...).
const char* src_variant_name(const Src& s);
// Short kind name for log lines ("Test", "UDP", "Source", "App", ...).
const char* src_short_kind(const Src& s);
// The kind name of a sink ("udp-rtp", "fake", ...); nullptr for Whip and File.
const char* sink_kind_name(const Sink& s);
// What the summary line shows for a sink: endpoint, location or kind name.
std::string sink_description(const Sink& s);

} // namespace vv::args
