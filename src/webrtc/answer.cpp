// SPDX-License-Identifier: MIT
// WHIP answer checks over GStreamer's SDP parser. Any thread.
#include "webrtc/answer.hpp"

#include <algorithm>
#include <gst/sdp/sdp.h>

namespace vv::webrtc {

using common::err;

namespace {

// Adapter giving gst_sdp_message_free a function to name as the Owned deleter.
void free_sdp(GstSDPMessage* m) { gst_sdp_message_free(m); }
using SdpMessage = common::Owned<GstSDPMessage, free_sdp>;

// The encoding of payload type `pt` in `media` ("H264/90000"), from its rtpmap line; "" without
// one.
std::string encoding_of(const GstSDPMedia* media, std::string_view pt) {
    // Walks the rtpmap attributes until none is left; the first one whose payload type matches
    // wins. For "96 h264/90000" and pt "96", the result is "H264/90000".
    for (guint i = 0;; ++i) {
        const gchar* line = gst_sdp_media_get_attribute_val_n(media, "rtpmap", i);
        if (!line) return {};
        std::string_view value(line);
        const auto space = value.find(' ');
        if (space == std::string_view::npos || value.substr(0, space) != pt) continue;
        auto encoding = value.substr(space + 1);
        encoding = encoding.substr(0, encoding.find_first_of(" \t\r"));
        std::string out(encoding);
        // ASCII uppercasing makes encoding comparisons case-insensitive.
        for (auto& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return out;
    }
}

} // namespace

// Only the first media section of each message is compared. Nothing is reported when either
// message is null or has no media. Only the first mismatch is reported: e.g. answer 102 H264/90000
// against offer 96 H264/90000 gives "…uses payload type 102 for H264/90000, which the offer
// numbers 96…".
std::optional<std::string> payload_type_mismatch(const GstSDPMessage* offer,
                                                 const GstSDPMessage* answer) {
    if (!offer || !answer || gst_sdp_message_medias_len(offer) == 0 ||
        gst_sdp_message_medias_len(answer) == 0)
        return std::nullopt;
    const GstSDPMedia* ours = gst_sdp_message_get_media(offer, 0);
    const GstSDPMedia* theirs = gst_sdp_message_get_media(answer, 0);
    for (guint i = 0; i < gst_sdp_media_formats_len(theirs); ++i) {
        const std::string pt = gst_sdp_media_get_format(theirs, i);
        const std::string encoding = encoding_of(theirs, pt);
        if (encoding.empty()) continue; // a static or unnamed type: nothing to compare
        if (encoding_of(ours, pt) == encoding) continue;
        std::string offered;
        // Stops at the first offer payload type that has the answer's encoding.
        for (guint k = 0; k < gst_sdp_media_formats_len(ours) && offered.empty(); ++k) {
            const std::string candidate = gst_sdp_media_get_format(ours, k);
            if (encoding_of(ours, candidate) == encoding) offered = candidate;
        }
        return "WHIP server answer uses payload type " + pt + " for " + encoding +
               (offered.empty() ? std::string(", which the offer does not have")
                                : ", which the offer numbers " + offered) +
               ": this publisher sends only under the offer's payload types";
    }
    return std::nullopt;
}

// Cheap checks come before the parser, so an empty or non-SDP body gets a specific message.
common::Result<Description, std::string> parse_answer(std::string_view text, const char* refused) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return err(std::string("WHIP server answer is not SDP: the response body is empty"));
    if (text.compare(first, 2, "v=") != 0)
        return err(
            std::string("WHIP server answer is not SDP: it does not start with a version line"));
    // The length is cast to guint for gst_sdp_message_parse_buffer, so a longer text is refused
    // before the cast.
    if (text.size() > G_MAXUINT)
        return err(std::string("WHIP server answer is not SDP: it could not be parsed"));
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    // Ownership passes to sdp here, so every early return below frees the message.
    SdpMessage sdp(raw);
    if (gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                     static_cast<guint>(text.size()), sdp.get()) != GST_SDP_OK)
        return err(std::string("WHIP server answer is not SDP: it could not be parsed"));
    if (gst_sdp_message_medias_len(sdp.get()) == 0)
        return err(std::string("WHIP server answer is not SDP: it has no media description"));
    // A receiver that cannot take the video (an unsupported profile, say) says so in its answer;
    // the connection would otherwise never come up and only the 30 s wait would end it.
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp.get(), 0);
    if (gst_sdp_media_get_port(media) == 0)
        return err(std::string("WHIP server answer declines the video (port 0)"));
    // `refused` is the caller's other declining direction attribute; whichever of the two is found
    // first names the error.
    for (const char* direction : {"inactive", refused})
        if (gst_sdp_media_get_attribute_val(media, direction))
            return err(std::string("WHIP server answer declines the video (a=") + direction + ")");
    // transfer full: the description owns the message
    return Description(
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp.release()));
}

namespace {

// Calls fn(feedback) for each "a=rtcp-fb:<pt or *> <feedback>" line of the first media section,
// with what follows the payload type.
template <class Fn> void for_each_feedback(const GstSDPMessage* answer, Fn fn) {
    // Does nothing for a null answer or one without media. A line without a space has no payload
    // type to skip and is ignored.
    if (!answer || gst_sdp_message_medias_len(answer) == 0) return;
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, 0);
    for (guint i = 0;; ++i) {
        const gchar* line = gst_sdp_media_get_attribute_val_n(media, "rtcp-fb", i);
        if (!line) break;
        std::string_view value(line);
        const auto space = value.find(' ');
        if (space != std::string_view::npos) fn(value.substr(space + 1));
    }
}

} // namespace

// True only if some feedback value is exactly "nack" once trailing spaces and CRs are trimmed
// ("nack pli" does not count), and no format's encoding starts with "RTX/".
bool nack_without_rtx(const GstSDPMessage* answer) {
    bool nack = false;
    for_each_feedback(answer, [&nack](std::string_view rest) {
        while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\r')) rest.remove_suffix(1);
        nack = nack || rest == "nack";
    });
    if (!nack) return false;
    // Media 0 exists here: a found nack implies the answer has one.
    const GstSDPMedia* media = gst_sdp_message_get_media(answer, 0);
    for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i)
        if (encoding_of(media, gst_sdp_media_get_format(media, i)).rfind("RTX/", 0) == 0)
            return false;
    return true;
}

// Returns the largest well-formed trr-int across all feedback lines, e.g. "* trr-int 500" and "96
// trr-int 1000" give 1000 ms. A value with any non-digit is skipped.
std::optional<std::chrono::milliseconds> report_interval(const GstSDPMessage* answer) {
    std::optional<std::chrono::milliseconds> found;
    // "<pt or *> trr-int <ms>"
    for_each_feedback(answer, [&found](std::string_view rest) {
        constexpr std::string_view kTrrInt = "trr-int ";
        if (rest.substr(0, kTrrInt.size()) != kTrrInt) return;
        rest.remove_prefix(kTrrInt.size());
        rest = rest.substr(0, rest.find_first_of(" \t\r"));
        std::uint64_t ms = 0;
        bool ok = !rest.empty() && rest.size() <= 9; // up to 11.5 days: far beyond any use
        for (char c : rest) {
            ok = ok && c >= '0' && c <= '9';
            ms = ms * 10 + static_cast<unsigned>(c - '0');
        }
        if (!ok) return;
        const std::chrono::milliseconds interval(static_cast<std::int64_t>(ms));
        if (!found || interval > *found) found = interval;
    });
    return found;
}

// Looks at the first media section only. The first extmap whose URI matches decides: a bad id
// there gives nullopt without looking further.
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
        // With no slash, find returns npos and min picks the space. A slash after the space also
        // loses to it. So "3/sendonly urn:x" and "3 urn:x" both give "3".
        const auto id_text = value.substr(0, std::min(space, value.find('/')));
        unsigned id = 0;
        if (id_text.empty() || id_text.size() > 2) return std::nullopt;
        for (char c : id_text) {
            if (c < '0' || c > '9') return std::nullopt;
            id = id * 10 + static_cast<unsigned>(c - '0');
        }
        // Only ids 1 to 14 are accepted; anything else gives nullopt.
        if (id < 1 || id > 14) return std::nullopt;
        return static_cast<std::uint8_t>(id);
    }
    return std::nullopt;
}

} // namespace vv::webrtc
