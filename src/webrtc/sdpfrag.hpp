// SPDX-License-Identifier: MIT
// The SDP texts of trickle ICE: the offer as POSTed (with the candidates gathered so far, and
// claiming trickle only where it will trickle) and the fragments that carry later candidates in
// a PATCH ("application/trickle-ice-sdpfrag"). Pure text work on GStreamer's SDP types; any
// thread.
#pragma once

#include <gst/sdp/sdp.h>
#include <string>
#include <vector>

namespace vv::webrtc {

// One local candidate as webrtcbin reports it: its media line and "candidate:…".
struct LocalCandidate {
    unsigned mline = 0;
    std::string candidate;
};

// What each fragment repeats of the offer: the ICE credentials and the media sections.
struct FragmentHead {
    std::string ufrag;
    std::string pwd;
    std::vector<std::string> m_lines; // "m=video 9 UDP/TLS/RTP/SAVPF 96 97"
    std::vector<std::string> mids;    // "" where a section has none
};

FragmentHead fragment_head(const GstSDPMessage* offer);

// A fragment with `candidates` under their media sections, and "a=end-of-candidates" under every
// section when `end` is set. Candidates of unknown media lines are left out.
std::string trickle_fragment(const FragmentHead& head,
                             const std::vector<LocalCandidate>& candidates, bool end);

// The offer's text with `candidates` added where the section lacks them; with `trickle` false
// the "trickle" ICE option is taken out (and an emptied ice-options line with it).
std::string offer_text(const GstSDPMessage* offer, const std::vector<LocalCandidate>& candidates,
                       bool trickle);

} // namespace vv::webrtc
