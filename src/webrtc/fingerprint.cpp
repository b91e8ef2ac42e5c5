// SPDX-License-Identifier: MIT
// DTLS fingerprint checks over GLib's base64 and checksums. Any thread.
#include "webrtc/fingerprint.hpp"

#include "common/ascii.hpp"

#include <cctype>
#include <gst/webrtc/webrtc.h>

namespace vv::webrtc {

namespace {

using common::ascii_lower;
using common::ascii_upper;

// Splits at the first space into a lowercased algorithm and a trimmed, uppercased value. For
// example, "SHA-256  ab:cd\r" gives {"sha-256", "AB:CD"}. Input with no space or an empty value
// gives nullopt.
std::optional<Fingerprint> parse(const char* attribute) {
    if (!attribute) return std::nullopt;
    std::string_view text(attribute);
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto value = text.substr(space + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.remove_suffix(1);
    if (value.empty()) return std::nullopt;
    return Fingerprint{ascii_lower(text.substr(0, space)), ascii_upper(value)};
}

// Only these four names are recognised. A fingerprint with any other algorithm can never match.
std::optional<GChecksumType> checksum_type(std::string_view algorithm) {
    const auto a = ascii_lower(algorithm);
    if (a == "sha-1") return G_CHECKSUM_SHA1;
    if (a == "sha-256") return G_CHECKSUM_SHA256;
    if (a == "sha-384") return G_CHECKSUM_SHA384;
    if (a == "sha-512") return G_CHECKSUM_SHA512;
    return std::nullopt;
}

void free_bytes(guchar* p) { g_free(p); }
void free_checksum(GChecksum* c) { g_checksum_free(c); }

} // namespace

std::vector<Fingerprint> answer_fingerprints(const GstSDPMessage* answer) {
    std::vector<Fingerprint> found;
    if (!answer) return found;
    // Fingerprints of the first media description come first. Session-level lines are read only
    // when that media yields none that parse.
    if (gst_sdp_message_medias_len(answer) > 0) {
        const GstSDPMedia* media = gst_sdp_message_get_media(answer, 0);
        for (guint i = 0;; ++i) {
            const gchar* line = gst_sdp_media_get_attribute_val_n(media, "fingerprint", i);
            if (!line) break;
            if (auto f = parse(line)) found.push_back(std::move(*f));
        }
        if (!found.empty()) return found;
    }
    // At this point `found` is empty, so only session-level fingerprints are returned.
    for (guint i = 0;; ++i) {
        const gchar* line = gst_sdp_message_get_attribute_val_n(answer, "fingerprint", i);
        if (!line) break;
        if (auto f = parse(line)) found.push_back(std::move(*f));
    }
    return found;
}

std::optional<std::string> certificate_fingerprint(std::string_view pem,
                                                   std::string_view algorithm) {
    const auto type = checksum_type(algorithm);
    if (!type) return std::nullopt;
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    // Only the first certificate block in the PEM text is hashed.
    const auto begin = pem.find(kBegin);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto body_start = begin + kBegin.size();
    const auto end = pem.find(kEnd, body_start);
    if (end == std::string_view::npos) return std::nullopt;
    // Copied into a std::string because g_base64_decode needs NUL-terminated input.
    std::string base64(pem.substr(body_start, end - body_start));
    gsize size = 0;
    common::Owned<guchar, free_bytes> der(g_base64_decode(base64.c_str(), &size));
    if (!der || size == 0) return std::nullopt;
    common::Owned<GChecksum, free_checksum> sum(g_checksum_new(*type));
    g_checksum_update(sum.get(), der.get(), static_cast<gssize>(size));
    // Turns the digest's hex into uppercase pairs joined by colons. For example, "ab12cd" becomes
    // "AB:12:CD", the form parse produces.
    std::string hex = ascii_upper(g_checksum_get_string(sum.get()));
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        if (i) out.push_back(':');
        out.append(hex, i, 2);
    }
    return out;
}

bool fingerprint_matches(std::string_view pem, const Fingerprint& expected) {
    const auto actual = certificate_fingerprint(pem, expected.algorithm);
    // The expected value is uppercased again so that fingerprints not built by parse compare too.
    // An empty PEM or an unknown algorithm yields false.
    return actual && *actual == ascii_upper(expected.value);
}

bool fingerprint_matches(std::string_view pem, const std::vector<Fingerprint>& expected) {
    // Any one matching entry is enough. An empty list matches nothing.
    for (const auto& f : expected)
        if (fingerprint_matches(pem, f)) return true;
    return false;
}

common::Ref<GObject> dtls_transport(GstElement* webrtcbin) {
    GstWebRTCRTPTransceiver* raw = nullptr;
    // Only the first transceiver's sender transport is consulted.
    g_signal_emit_by_name(webrtcbin, "get-transceiver", 0, &raw);
    auto transceiver = common::Ref<GObject>::adopt(G_OBJECT(raw)); // (transfer full)
    if (!transceiver) return {};
    GObject* sender_raw = nullptr;
    g_object_get(transceiver.get(), "sender", &sender_raw, nullptr);
    auto sender = common::Ref<GObject>::adopt(sender_raw);
    // Returns null when the sender has no "transport" property, and remote_certificate then yields
    // an empty string.
    if (!sender || !g_object_class_find_property(G_OBJECT_GET_CLASS(sender.get()), "transport"))
        return {};
    GObject* transport = nullptr;
    g_object_get(sender.get(), "transport", &transport, nullptr);
    return common::Ref<GObject>::adopt(transport);
}

std::string remote_certificate(GstElement* webrtcbin) {
    auto transport = dtls_transport(webrtcbin);
    if (!transport) return {};
    gchar* pem = nullptr;
    // The transport's "remote-certificate" property is read as text, which this code treats as
    // PEM.
    g_object_get(transport.get(), "remote-certificate", &pem, nullptr);
    common::GCharPtr owned(pem);
    return owned ? std::string(owned.get()) : std::string();
}

} // namespace vv::webrtc
