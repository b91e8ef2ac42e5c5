// SPDX-License-Identifier: MIT
// The checks a WHIP server's answer passes before it is applied. Input: the response body.
//
// Properties:
// - an accepted answer is a session description of type answer whose SDP has a first media
//   description with a port other than 0 and neither a=inactive nor a=sendonly, and its text
//   begins (after blank space) with a version line;
// - a refusal says it is one, with one of the two described beginnings;
// - an accepted answer, written out by GStreamer's SDP writer, is accepted again: the checks
//   depend on what the answer says, not on how it was laid out.
#include "check.hpp"
#include "common/gst_ref.hpp"
#include "webrtc/answer.hpp"

#include <cstddef>
#include <cstdint>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <string>
#include <string_view>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;

bool starts_with(std::string_view s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }

void check_accepted(const GstWebRTCSessionDescription* d, std::string_view text) {
    require(d != nullptr && d->type == GST_WEBRTC_SDP_TYPE_ANSWER && d->sdp != nullptr,
            "an accepted answer is a description of type answer");
    const auto first = text.find_first_not_of(" \t\r\n");
    require(first != std::string_view::npos && text.substr(first, 2) == "v=",
            "an accepted answer starts with a version line", printable(text));
    require(gst_sdp_message_medias_len(d->sdp) > 0, "an accepted answer has a media description");
    const GstSDPMedia* media = gst_sdp_message_get_media(d->sdp, 0);
    require(gst_sdp_media_get_port(media) != 0, "an accepted answer keeps the video's port",
            printable(text));
    require(!gst_sdp_media_get_attribute_val(media, "inactive") &&
                !gst_sdp_media_get_attribute_val(media, "sendonly"),
            "an accepted answer does not decline the video", printable(text));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gst_init(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = vv::fuzz::as_text(data, size);
    auto answer = vv::webrtc::parse_answer(text);
    if (!answer) {
        const std::string& why = answer.error();
        require(starts_with(why, "WHIP server answer is not SDP: ") ||
                    starts_with(why, "WHIP server answer declines the video ("),
                "a refusal says what it refuses", printable(why));
        return 0;
    }
    check_accepted(answer->get(), text);

    vv::common::GCharPtr written(gst_sdp_message_as_text((*answer)->sdp));
    require(written.get() != nullptr, "an accepted answer can be written out");
    auto again = vv::webrtc::parse_answer(written.get());
    require(static_cast<bool>(again), "an accepted answer, written out, is accepted again",
            printable(text) + " written as " + printable(written.get()));
    return 0;
}
