// SPDX-License-Identifier: MIT
// The WHIP HTTP exchange over libcurl (the only libcurl user): the offer POST, the session
// DELETE, and the texts a rejection is reported with. Runs on the negotiating thread (or the
// thread ending a session); blocks at most the request's total timeout, less when stopped.
#pragma once

#include "common/result.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace vv::webrtc {

// Initialises libcurl for the process. Call once before any of our threads start (at import);
// safe to call again from any thread: later calls do nothing.
void global_init();

inline constexpr std::chrono::seconds kPostTimeout{10};
inline constexpr std::chrono::seconds kDeleteTimeout{2};
// A DELETE still in flight when the stream stops gets this much longer: close() stays prompt
// while a server that answers at all still hears that the session is over.
inline constexpr std::chrono::milliseconds kDeleteStopGrace{600};
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
inline constexpr const char* kStoppedText = "negotiation stopped";

// The connections of one WHIP session: the POST's connection, kept open for the DELETE (which
// then needs no new handshake, nor its SYN to get through). Requests on it are serialised; any
// thread.
class HttpConnections;
using SharedConnections = std::shared_ptr<HttpConnections>;

struct HttpReply {
    long status = 0;
    std::string body;               // as text (UTF-8), "" when it could not be read
    bool body_read = true;          // false when reading the body failed
    std::string transfer_error;     // the client's text for that failure
    std::string session_url;        // Location resolved against the final request URL, or ""
    SharedConnections connections;  // what the POST used, for the session's DELETE
    std::vector<std::string> links; // the final reply's Link header values
    std::string etag;               // the final reply's ETag, "" when none
    bool accepts_trickle = false;   // Accept-Patch names the trickle ICE fragment type
};

// POSTs the SDP offer to `url` ("Content-Type: application/sdp", "Authorization: Bearer …"
// when a token is given), following up to 10 redirects, within 10 s. The token goes only to
// `url`'s origin; an https request is never redirected to http. A reply of any status
// is a value; the error is the client's own text (never holding the token), or
// kStoppedText when `stop` was requested.
common::Result<HttpReply, std::string> post_offer(const std::string& url,
                                                  const std::optional<std::string>& token,
                                                  const std::string& offer, std::stop_token stop);

// DELETE of a session resource (redirects not followed), with "Authorization: Bearer …" when
// a token is given, over `connections` (the POST's, still open) where given; a connection that
// does not come up in time (a lost SYN) is tried again. At most kDeleteTimeout in all, and at
// most kDeleteStopGrace after `stop` is requested (also when it already was).
common::Result<long, std::string> delete_resource(const std::string& url,
                                                  const std::optional<std::string>& token,
                                                  std::stop_token stop,
                                                  const SharedConnections& connections = {});

inline constexpr std::chrono::seconds kPatchTimeout{2};

// PATCH of a session resource with a trickle ICE fragment
// ("Content-Type: application/trickle-ice-sdpfrag"), "If-Match: {etag}" when `etag` is not empty
// and "Authorization: Bearer …" when a token is given, over `connections` where given; redirects
// not followed. At most kPatchTimeout; aborted at once (kStoppedText) when `stop` is requested.
common::Result<HttpReply, std::string>
patch_resource(const std::string& url, const std::optional<std::string>& token,
               const std::string& etag, const std::string& fragment, std::stop_token stop,
               const SharedConnections& connections = {});

// "401 Unauthorized"; "<unknown status code>" in place of the phrase for unknown codes.
std::string status_text(long status);
// "WHIP server rejected offer: {status text} — {body}". A body longer than kRejectionBodyShown
// bytes (an error page, say) is cut there, at a character boundary, and ends in
// "… ({n} bytes)" with its whole length: the text is read in logs and repeated in warnings.
inline constexpr std::size_t kRejectionBodyShown = 500;
std::string rejection_message(long status, std::string_view body);

} // namespace vv::webrtc
