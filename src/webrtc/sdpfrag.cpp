// SPDX-License-Identifier: MIT
// Offer texts and trickle ICE fragments, built with GStreamer's SDP helpers. Pure; any thread.
#include "webrtc/sdpfrag.hpp"

#include "common/gst_ref.hpp"

#include <memory>
#include <sstream>
#include <string_view>

namespace vv::webrtc {

namespace {

// Used by candidate_value both to recognise a candidate and to strip it: the SDP attribute key is
// "candidate", so only the text after this prefix goes into the attribute value.
constexpr std::string_view kCandidatePrefix = "candidate:";

// GStreamer's SDP getters may return null, and building a std::string from null is undefined, so
// null becomes "".
std::string text_or_empty(const char* s) { return s ? s : ""; }

// A media or session attribute, media first.
std::string ice_attribute(const GstSDPMessage* sdp, const GstSDPMedia* media, const char* key) {
    // The media section's value wins over the session's; "" when neither has the key, which
    // fragment_head reads as "not found yet".
    if (const char* v = gst_sdp_media_get_attribute_val(media, key)) return v;
    if (const char* v = gst_sdp_message_get_attribute_val(sdp, key)) return v;
    return {};
}

// Key and value must both match exactly, so offer_text does not add a candidate that the copied
// offer already carries.
bool has_attribute(const GstSDPMedia* media, const char* key, const std::string& value) {
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
        const GstSDPAttribute* a = gst_sdp_media_get_attribute(media, i);
        if (a->key && std::string_view(a->key) == key && a->value && value == a->value) return true;
    }
    return false;
}

// The value after "candidate:", or "" when the text is no candidate.
std::string candidate_value(const std::string& candidate) {
    // rfind with position 0 only tests for the prefix at the start; "a=candidate:…" or any other
    // text gives "".
    if (candidate.rfind(kCandidatePrefix, 0) != 0) return {};
    return candidate.substr(kCandidatePrefix.size());
}

// Takes "trickle" out of every ice-options attribute of `n` attributes read by `get`, removing
// through `remove` those left empty and rewriting through `replace` the others.
template <class Get, class Replace, class Remove>
void drop_trickle_option(guint n, Get get, Replace replace, Remove remove) {
    // Walks backwards so that removing attribute i does not shift the indexes still to be visited;
    // with n == 0 the unsigned test fails at once and nothing runs.
    for (guint i = n; i-- > 0;) {
        const GstSDPAttribute* a = get(i);
        if (!a->key || std::string_view(a->key) != "ice-options" || !a->value) continue;
        // The value is split on whitespace and rejoined with single spaces: "trickle ice2" becomes
        // "ice2", while "trickle" alone leaves "" and the attribute is removed.
        std::istringstream words(a->value);
        std::string kept;
        for (std::string w; words >> w;)
            if (w != "trickle") kept += (kept.empty() ? "" : " ") + w;
        if (kept.empty()) {
            remove(i);
        } else {
            GstSDPAttribute attr;
            gst_sdp_attribute_set(&attr, "ice-options", kept.c_str());
            replace(i, &attr);
        }
    }
}

} // namespace

// The ICE credentials come from the first section that yields a ufrag; pwd is taken alongside it
// even if empty. m_lines and mids stay the same length, indexed like LocalCandidate::mline, and
// every m-line gets port 9 whatever port the offer has.
FragmentHead fragment_head(const GstSDPMessage* offer) {
    FragmentHead head;
    for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
        const GstSDPMedia* m = gst_sdp_message_get_media(offer, i);
        if (head.ufrag.empty()) {
            head.ufrag = ice_attribute(offer, m, "ice-ufrag");
            head.pwd = ice_attribute(offer, m, "ice-pwd");
        }
        std::string line = "m=" + text_or_empty(gst_sdp_media_get_media(m)) + " 9 " +
                           text_or_empty(gst_sdp_media_get_proto(m));
        for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f)
            line += std::string(" ") + gst_sdp_media_get_format(m, f);
        head.m_lines.push_back(std::move(line));
        const char* mid = gst_sdp_media_get_attribute_val(m, "mid");
        head.mids.emplace_back(mid ? mid : "");
    }
    return head;
}

std::string trickle_fragment(const FragmentHead& head,
                             const std::vector<LocalCandidate>& candidates, bool end) {
    // Every fragment repeats the credentials, even one that carries no candidates.
    std::string out = "a=ice-ufrag:" + head.ufrag + "\r\na=ice-pwd:" + head.pwd + "\r\n";
    // A candidate whose mline is at or past the number of sections matches no i and is dropped.
    // Text without the "candidate:" prefix is skipped as well.
    for (std::size_t i = 0; i < head.m_lines.size(); ++i) {
        std::string lines;
        for (const auto& c : candidates)
            if (c.mline == i && !candidate_value(c.candidate).empty())
                lines += "a=" + c.candidate + "\r\n";
        // Without `end`, sections that have no candidates are left out: with two sections and
        // candidates only for index 1, just the second m-line appears. With `end`, every section
        // appears, each with "a=end-of-candidates".
        if (lines.empty() && !end) continue;
        out += head.m_lines[i] + "\r\n";
        if (!head.mids[i].empty()) out += "a=mid:" + head.mids[i] + "\r\n";
        out += lines;
        if (end) out += "a=end-of-candidates\r\n";
    }
    return out;
}

std::string offer_text(const GstSDPMessage* offer, const std::vector<LocalCandidate>& candidates,
                       bool trickle) {
    GstSDPMessage* raw = nullptr;
    // All edits are made on a copy, so the caller's offer is unchanged; a failed copy gives "".
    if (gst_sdp_message_copy(offer, &raw) != GST_SDP_OK || !raw) return {};
    std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> sdp(raw, &gst_sdp_message_free);
    for (const auto& c : candidates) {
        const auto value = candidate_value(c.candidate);
        // Texts that are not candidates, and candidates for sections the offer lacks, are skipped.
        if (value.empty() || c.mline >= gst_sdp_message_medias_len(sdp.get())) continue;
        // The getter returns const, but this message is the function's own copy.
        auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp.get(), c.mline));
        if (!has_attribute(m, "candidate", value))
            gst_sdp_media_add_attribute(m, "candidate", value.c_str());
    }
    // Session-level ice-options are cleaned first, then those of each media section.
    if (!trickle) {
        GstSDPMessage* s = sdp.get();
        drop_trickle_option(
            gst_sdp_message_attributes_len(s),
            [s](guint i) { return gst_sdp_message_get_attribute(s, i); },
            [s](guint i, GstSDPAttribute* a) { gst_sdp_message_replace_attribute(s, i, a); },
            [s](guint i) { gst_sdp_message_remove_attribute(s, i); });
        for (guint k = 0; k < gst_sdp_message_medias_len(s); ++k) {
            auto* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(s, k));
            drop_trickle_option(
                gst_sdp_media_attributes_len(m),
                [m](guint i) { return gst_sdp_media_get_attribute(m, i); },
                [m](guint i, GstSDPAttribute* a) { gst_sdp_media_replace_attribute(m, i, a); },
                [m](guint i) { gst_sdp_media_remove_attribute(m, i); });
        }
    }
    // A null text from GStreamer gives "".
    common::GCharPtr text(gst_sdp_message_as_text(sdp.get()));
    return text ? std::string(text.get()) : std::string();
}

} // namespace vv::webrtc
