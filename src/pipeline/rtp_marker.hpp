// SPDX-License-Identifier: MIT
// The RTP marker bit ends a picture, never a packet of parameter sets alone. H.264/H.265
// payloaders asked for a key frame send the parameter sets in a packet of their own marked as a
// whole picture; receivers then decode it as a frame of its own, reject it and ask for another
// key frame. The probe runs on the payloader's streaming thread.
#pragma once

#include "args/types.hpp"

#include <cstddef>
#include <cstdint>
#include <gst/gst.h>

namespace vv::pipeline {

// Whether an RTP payload of `codec` carries (part of) a picture: a VCL NAL unit, alone,
// aggregated or fragmented. Parameter sets, SEI and delimiters alone do not. Payloads that
// cannot be read, and other codecs, count as pictures (their marker is left alone).
bool carries_picture(args::Codec codec, const std::uint8_t* payload, std::size_t size);

// Clears the marker bit of every packet leaving `payloader` that carries no picture.
void add_picture_marker_fix(GstElement* payloader, args::Codec codec);

} // namespace vv::pipeline
