// SPDX-License-Identifier: MIT
// Classifications and member names of the value types.
#include "args/types.hpp"

namespace vv::args {

// Maps each enumeration value to its bare member name, and sorts Src values into groups by which
// alternative they hold. Every switch lists all enumerators, so the trailing "?" is reached only
// for a value cast from an integer outside the enumeration, such as static_cast<Codec>(7).
const char* member_name(Codec c) {
    switch (c) {
    case Codec::H264: return "H264";
    case Codec::H265: return "H265";
    case Codec::AV1: return "AV1";
    }
    return "?";
}

const char* member_name(FlipMode f) {
    switch (f) {
    case FlipMode::Horizontal: return "Horizontal";
    case FlipMode::Vertical: return "Vertical";
    case FlipMode::Rotate90: return "Rotate90";
    case FlipMode::Rotate180: return "Rotate180";
    case FlipMode::Rotate270: return "Rotate270";
    }
    return "?";
}

const char* member_name(ImageFormat f) {
    switch (f) {
    case ImageFormat::Jpeg: return "Jpeg";
    case ImageFormat::Png: return "Png";
    }
    return "?";
}

const char* member_name(EncoderProfile p) {
    switch (p) {
    case EncoderProfile::LowLatency: return "LowLatency";
    case EncoderProfile::Balanced: return "Balanced";
    case EncoderProfile::HighQuality: return "HighQuality";
    }
    return "?";
}

// The other six alternatives (Rtsp, UdpRtp, UdpMpegTs, Custom, AppEncoded, Whep) give false, as
// will any alternative added to Src without being listed here.
bool is_raw_source(const Src& s) {
    return holds<src::Test>(s) || holds<src::Camera>(s) || holds<src::App>(s) ||
           holds<src::AppImage>(s) || holds<src::File>(s) || holds<src::Images>(s) ||
           holds<src::Display>(s);
}

// Written as an exclusion, so any added alternative counts as live unless it is listed here.
bool is_live(const Src& s) { return !holds<src::File>(s) && !holds<src::Images>(s); }

bool is_app_source(const Src& s) {
    return holds<src::App>(s) || holds<src::AppEncoded>(s) || holds<src::AppImage>(s);
}

} // namespace vv::args
