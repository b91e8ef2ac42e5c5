// SPDX-License-Identifier: MIT
// WHIP answer checks over GStreamer's SDP parser. Any thread.
#include "whip/answer.hpp"

#include <algorithm>
#include <gst/sdp/sdp.h>

namespace vv::whip {

using common::err;

namespace {

void free_sdp(GstSDPMessage* m) { gst_sdp_message_free(m); }
using SdpMessage = common::Owned<GstSDPMessage, free_sdp>;

} // namespace

common::Result<Description, std::string> parse_answer(std::string_view text) {
    // Leading whitespace is skipped before the version check, so a body that begins with a blank
    // line and then "v=0" still counts as SDP, while a body of only whitespace is reported as
    // empty.
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return err(std::string("WHIP server answer is not SDP: the response body is empty"));
    if (text.compare(first, 2, "v=") != 0)
        return err(
            std::string("WHIP server answer is not SDP: it does not start with a version line"));
    // The parser takes a guint length, and the cast below would cut a longer view short, so such
    // text is refused as unparseable before any parsing starts.
    if (text.size() > G_MAXUINT)
        return err(std::string("WHIP server answer is not SDP: it could not be parsed"));
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    // The owner frees the message on every early return below, until release() hands it to the
    // session description.
    SdpMessage sdp(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                     static_cast<guint>(text.size()), sdp.get()) != GST_SDP_OK)
        return err(std::string("WHIP server answer is not SDP: it could not be parsed"));
    if (gst_sdp_message_medias_len(sdp.get()) == 0)
        return err(std::string("WHIP server answer is not SDP: it has no media description"));
    // A receiver that cannot take the video (an unsupported profile, say) says so in its answer;
    // the connection would otherwise never come up and only the 30 s wait would end it.
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), 0);
    // Only the first media section is examined, both here and in extension_id.
    if (gst_sdp_media_get_port(media) == 0)
        return err(std::string("WHIP server answer declines the video (port 0)"));
    for (const char* direction : {"inactive", "sendonly"})
        if (gst_sdp_media_get_attribute_val(media, direction))
            return err(std::string("WHIP server answer declines the video (a=") + direction + ")");
    // transfer full: the description owns the message
    return Description(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release()));
}

// Walks the first media section's attributes in order and stops at the first extmap line whose URI
// matches; a matching line with a bad ID gives nullopt at once instead of searching further.
std::optional<std::uint8_t> extension_id(const GstSDPMessage* answer, std::string_view uri) {
    if (!answer || gst_sdp_message_medias_len(answer) == 0) return std::nullopt;
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, 0);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (!a || !a->key || !a->value || std::string_view(a->key) != "extmap") continue;
        // "<id>[/<direction>] <uri> [<attributes>]"
        std::string_view value(a->value);
        const auto space = value.find(' ');
        if (space == std::string_view::npos) continue;
        auto rest = value.substr(space + 1);
        if (rest.substr(0, rest.find(' ')) != uri) continue;
        // The ID ends at the first '/' or the space, whichever comes first: "3/sendonly urn:x"
        // gives "3" and "12 urn:x" gives "12". At most two digits are allowed, so the value cannot
        // overflow; "15" parses but is then refused by the range check.
        const auto id_text = value.substr(0, std::min(space, value.find('/')));
        unsigned id = 0;
        if (id_text.empty() || id_text.size() > 2) return std::nullopt;
        for (char c : id_text) {
            if (c < '0' || c > '9') return std::nullopt;
            id = id * 10 + static_cast<unsigned>(c - '0');
        }
        if (id < 1 || id > 14) return std::nullopt;
        return static_cast<std::uint8_t>(id);
    }
    return std::nullopt;
}

} // namespace vv::whip
