// SPDX-License-Identifier: MIT
// Guards in front of the elements that treat one malformed unit of outside input as the end of
// the whole stream: depayloaders (RTP packet types they refuse), H.264/H.265 parsers (byte
// streams with broken NAL framing), decoders (caps from damaged parameter sets), pngdec and
// jpegdec (incomplete or damaged images). The checks are
// pure; the guards are pad probes on the guarded element's sink pad, run on its streaming
// thread, that drop (or trim) such units and report them at most once a second.
#pragma once

#include "args/types.hpp"

#include <cstdint>
#include <gst/gst.h>
#include <span>
#include <vector>

namespace vv::pipeline {

// Larger than any picture side a decoder here takes (H.264 level 6.2 stops at 8,192 x 4,320).
inline constexpr int kMaxPictureSide = 16384;

// Whether an RTP payload (what follows the fixed header, CSRCs and header extension) can go
// to the stream codec's depayloader: false for packet types it ends the stream over or warns
// about for every packet, and for payloads too short for their type's header. AV1: always.
bool rtp_payload_usable(std::span<const std::uint8_t> payload, args::Codec codec);

// The header extension of one RTP packet as a walk of its bytes finds it:
// - None: no extension (X bit clear), or not an RTP packet at all (too short, not version 2);
// - Sound: the block lies within the packet and, in the one-byte (0xBEDE) and two-byte
//   (0x100x) forms, every element lies within the block (a one-byte ID 15 ends the walk);
//   blocks of other profiles are not walked;
// - Malformed: the block runs past the packet (or into its padding), or an element runs past
//   the block.
enum class RtpExtensionShape { None, Sound, Malformed };
RtpExtensionShape rtp_extension_shape(std::span<const std::uint8_t> packet);

// The outcome for one H.264/H.265 byte-stream buffer: kept as it is, dropped (no sound NAL unit
// in it), or trimmed to `sound`, its sound NAL units each behind a four-byte start code.
struct AnnexBCheck {
    enum class Verdict { Keep, Drop, Trim } verdict = Verdict::Keep;
    std::vector<std::uint8_t> sound; // Trim only
};

// A NAL unit is sound when its forbidden bit is clear and it is long enough for its header;
// end-of-sequence and end-of-stream units are cut to their header. Bytes before the first
// start code other than zeros are dropped. AV1 (not a byte stream): always Keep.
AnnexBCheck check_annexb(std::span<const std::uint8_t> data, args::Codec codec);

// Whether the bytes are one whole PNG image that libpng can read to its end: signature, chunks
// within the data with matching CRCs, a valid IHDR first, image data, IEND last.
bool png_complete(std::span<const std::uint8_t> data);

// Drops RTP packets for which rtp_payload_usable is false (and packets that are not RTP), and
// packets whose header extension is Malformed; strips every other header extension, so that
// the depayloader sees none (the capture time is read before it).
void add_rtp_payload_guard(GstElement* depayloader, args::Codec codec);
// In front of a UDP source's jitter buffer: drops what is not RTP, and packets of senders other
// than the one followed (see RtpSourceLock).
void add_rtp_source_guard(GstElement* element);
// Drops or trims byte-stream buffers as check_annexb says. No guard for AV1.
void add_annexb_guard(GstElement* parser, args::Codec codec);
// Whether the bytes are one whole JPEG image jpegdec can decode: SOI, marker segments within the
// data, a frame header (1 to 3 components, sides and sampling factors in range) before the first
// scan, and EOI after it. A truncated image leaves jpegdec unable to decode the next one, and
// it then ends the stream.
bool jpeg_complete(std::span<const std::uint8_t> data);

// Drops buffers that are not a complete PNG image.
void add_png_guard(GstElement* decoder);
// Drops buffers that are not a complete JPEG image.
void add_jpeg_guard(GstElement* decoder);

// Whether caps describe a picture a decoder can be opened for: "width" and "height", where
// present, within 1..kMaxPictureSide, and a "framerate", where present, not negative.
bool caps_plausible(const GstCaps* caps);
// Removes those fields from caps events that fail caps_plausible before they reach the decoder:
// a parser describes a damaged parameter set as it reads it (a height of -2000), and a decoder
// refusing such caps ends the stream not-negotiated. The pictures still carry their sizes.
void add_caps_guard(GstElement* decoder);

} // namespace vv::pipeline
