// SPDX-License-Identifier: MIT
// The receiver's DTLS certificate checked against the fingerprint its answer names. webrtcbin
// completes the handshake with whatever certificate the peer shows; without this check anyone
// on the path could take the media in the receiver's place. Pure functions plus one read of
// webrtcbin's transport; any thread.
#pragma once

#include "common/gst_ref.hpp"

#include <gst/sdp/sdp.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vv::webrtc {

struct Fingerprint {
    std::string algorithm; // lower case: "sha-256", …
    std::string value;     // upper-case hex pairs joined by ':'
};

// Every a=fingerprint line of the first media description, else those of the session (the
// session's apply only where the media description names none); empty without any.
std::vector<Fingerprint> answer_fingerprints(const GstSDPMessage* answer);

// The fingerprint of a PEM certificate with `algorithm` (sha-1, sha-256, sha-384, sha-512);
// nullopt for another algorithm or a PEM text without a certificate.
std::optional<std::string> certificate_fingerprint(std::string_view pem,
                                                   std::string_view algorithm);

// Whether the certificate matches (hex compared without regard to case).
bool fingerprint_matches(std::string_view pem, const Fingerprint& expected);
// Whether the certificate matches any of the lines whose hash function we support; lines of
// other functions are passed over. None supported, or none at all: no match.
bool fingerprint_matches(std::string_view pem, const std::vector<Fingerprint>& expected);

// The DTLS transport of webrtcbin's bundled session (through its first transceiver's sender);
// empty before there is one.
common::Ref<GObject> dtls_transport(GstElement* webrtcbin);

// The certificate the receiver showed in the DTLS handshake (PEM), or "" before the handshake.
std::string remote_certificate(GstElement* webrtcbin);

} // namespace vv::webrtc
