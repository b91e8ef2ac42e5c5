// SPDX-License-Identifier: MIT
// The DTLS fingerprint checks: the a=fingerprint of a server's answer, and the fingerprint of the
// PEM certificate the receiver showed. Input: one byte choosing the form of the rest, and one
// byte naming a digest (sha-1, sha-256, sha-384, sha-512, or a name the check does not know):
//   0: an SDP answer as a server could send it;
//   1: certificate bytes, which the harness wraps in PEM armour;
//   2: PEM text as a peer could send it;
//   3: a flags byte and certificate bytes: the harness writes an answer naming the digest of
//      those bytes, in the case and with the blanks the flags choose, in the media description
//      or in the session (with a wrong one beside it in the session, or not).
//
// Properties:
// - any answer's fingerprint is compared as the check needs it: the algorithm holds no upper
//   case and no space (a malformed name matches no digest), the value no lower case;
// - the fingerprint of certificate bytes in PEM armour is the digest of exactly those bytes,
//   in upper-case hex pairs joined by ':', and it matches that digest written in either case,
//   but not a digest with one digit changed; an unknown digest name gives none;
// - any PEM text gives none or a well-formed fingerprint of the named digest's length;
// - an answer that names the certificate's digest is matched by that certificate, whatever the
//   hex case and the blanks around the value, the media description's fingerprint before the
//   session's; another certificate never matches it.
#include "check.hpp"
#include "common/gst_ref.hpp"
#include "webrtc/fingerprint.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;

struct Digest {
    const char* name;
    std::optional<GChecksumType> type; // nullopt: a name the check does not know
    std::size_t bytes;
};
constexpr Digest kDigests[] = {
    {"sha-1", G_CHECKSUM_SHA1, 20},     {"sha-256", G_CHECKSUM_SHA256, 32},
    {"SHA-384", G_CHECKSUM_SHA384, 48}, {"sha-512", G_CHECKSUM_SHA512, 64},
    {"md5", std::nullopt, 0},           {"sha256", std::nullopt, 0},
};

bool has_upper(std::string_view s) {
    for (unsigned char c : s)
        if (std::isupper(c)) return true;
    return false;
}

bool has_lower(std::string_view s) {
    for (unsigned char c : s)
        if (std::islower(c)) return true;
    return false;
}

void free_sdp(GstSDPMessage* m) { gst_sdp_message_free(m); }

// "AB:CD:…" with `bytes` pairs of upper-case hex digits.
bool well_formed(const std::string& f, std::size_t bytes) {
    if (f.size() != bytes * 3 - 1) return false;
    for (std::size_t i = 0; i < f.size(); ++i) {
        const char c = f[i];
        const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
        if (!ok) return false;
    }
    return true;
}

std::vector<vv::webrtc::Fingerprint> fingerprints_of_answer(std::string_view text) {
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new(&raw);
    vv::common::Owned<GstSDPMessage, free_sdp> sdp(raw);
    gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(text.data()),
                                 static_cast<guint>(text.size()), sdp.get());
    return vv::webrtc::answer_fingerprints(sdp.get());
}

void check_answer(std::string_view text) {
    for (const auto& f : fingerprints_of_answer(text)) {
        const std::string detail = printable(f.algorithm) + " " + printable(f.value);
        require(!has_upper(f.algorithm) && f.algorithm.find(' ') == std::string::npos,
                "an algorithm is lower case, without a space", detail);
        require(!f.value.empty() && !has_lower(f.value), "a value is upper case", detail);
    }
}

std::string armour(std::string_view der) {
    vv::common::GCharPtr b64(
        g_base64_encode(reinterpret_cast<const guchar*>(der.data()), der.size()));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    const std::string_view body(b64.get());
    for (std::size_t i = 0; i < body.size(); i += 64) pem.append(body.substr(i, 64)).append("\n");
    return pem + "-----END CERTIFICATE-----\n";
}

std::string colon_hex(std::string_view der, GChecksumType type) {
    vv::common::GCharPtr hex(
        g_compute_checksum_for_data(type, reinterpret_cast<const guchar*>(der.data()), der.size()));
    std::string out;
    for (const char* p = hex.get(); *p; p += 2) {
        if (!out.empty()) out.push_back(':');
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
        out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(p[1]))));
    }
    return out;
}

void check_certificate(const Digest& digest, std::string_view der) {
    const std::string pem = armour(der);
    const auto got = vv::webrtc::certificate_fingerprint(pem, digest.name);
    if (!digest.type || der.empty()) {
        require(!got, "no fingerprint for an unknown digest or an empty certificate");
        return;
    }
    const std::string expected = colon_hex(der, *digest.type);
    require(got == expected, "the fingerprint is the digest of the certificate's bytes",
            printable(got.value_or("(none)")) + " vs " + expected);
    std::string lower = expected;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(vv::webrtc::fingerprint_matches(pem, {digest.name, lower}),
            "a digest matches in either case");
    std::string changed = expected;
    changed[0] = changed[0] == '0' ? '1' : '0';
    require(!vv::webrtc::fingerprint_matches(pem, {digest.name, changed}),
            "a changed digit does not match");
}

void check_written_answer(const Digest& digest, std::uint8_t flags, std::string_view der) {
    if (!digest.type || der.empty()) return;
    std::string value = colon_hex(der, *digest.type);
    if (flags & 0x04)
        for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr const char* kBlanks[] = {"", " ", "\t", " \t "};
    const std::string line = std::string("a=fingerprint:") + digest.name + " " +
                             kBlanks[flags >> 3 & 3] + value + kBlanks[flags >> 5 & 3] + "\r\n";
    const bool in_media = flags & 0x01;
    const std::string wrong = "a=fingerprint:sha-256 " + colon_hex("other", G_CHECKSUM_SHA256);
    std::string answer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    if (!in_media)
        answer += line;
    else if (flags & 0x02)
        answer += wrong + "\r\n";
    answer += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";
    if (in_media) answer += line;

    const auto f = fingerprints_of_answer(answer);
    require(f.size() == 1, "the media description's line alone, else the session's",
            printable(answer));
    require(vv::webrtc::fingerprint_matches(armour(der), f),
            "the certificate matches the answer that names its digest", printable(answer));
    require(!vv::webrtc::fingerprint_matches(armour(std::string(der) + "x"), f),
            "another certificate does not match", printable(answer));
}

void check_pem_text(const Digest& digest, std::string_view pem) {
    const auto got = vv::webrtc::certificate_fingerprint(pem, digest.name);
    if (!got) return;
    require(digest.type.has_value(), "an unknown digest gives no fingerprint");
    require(well_formed(*got, digest.bytes), "a fingerprint is the digest's length in hex pairs",
            printable(*got));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gst_init(nullptr, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const auto rest = vv::fuzz::as_text(data + 2, size - 2);
    const Digest& digest = kDigests[data[1] % std::size(kDigests)];
    switch (data[0] % 4) {
    case 0: check_answer(vv::fuzz::as_text(data + 1, size - 1)); break;
    case 1: check_certificate(digest, rest); break;
    case 2: check_pem_text(digest, rest); break;
    default:
        if (!rest.empty()) check_written_answer(digest, data[2], rest.substr(1));
        break;
    }
    return 0;
}
