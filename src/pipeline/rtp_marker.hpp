// SPDX-License-Identifier: MIT
// The RTP marker bit belongs on the last packet of each access unit, whatever it carries (a
// picture, filler data, an end of sequence), and on no packet before it. H.264/H.265 payloaders
// asked for a key frame send the parameter sets in a packet of their own marked as if it ended
// the access unit; receivers then decode it as a frame of its own, reject it and ask for another
// key frame. The probe runs on the payloader's streaming thread.
#pragma once

#include "args/types.hpp"

#include <cstddef>
#include <cstdint>
#include <gst/gst.h>

namespace vv::pipeline {

// Whether an RTP payload of `codec` may be the last of an access unit: false only when all it
// carries (alone, aggregated or fragmented) are NAL units that the codec allows only before an
// access unit's first picture (parameter sets, SEI, delimiters). Payloads that cannot be read,
// and other codecs, may end one (their marker is left alone).
bool may_end_access_unit(args::Codec codec, const std::uint8_t* payload, std::size_t size);

// Clears the marker bit of every packet leaving `payloader` that cannot end an access unit.
void add_picture_marker_fix(GstElement* payloader, args::Codec codec);

} // namespace vv::pipeline
