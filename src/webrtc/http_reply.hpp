// SPDX-License-Identifier: MIT
// Reading an HTTP reply as the WHIP client needs it: the status, Location and character set of
// the final header block (redirects and interim replies bring several), and the body as text.
// Pure parsing of bytes from the network; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vv::webrtc {

// Fed one header line at a time, as libcurl's header callback delivers them (status lines and
// the blank line that ends each block included).
class ReplyHeaders {
  public:
    // `following`: whether the client follows redirects, so that a 3xx with a Location is not
    // the final reply.
    explicit ReplyHeaders(bool following) : following_(following) {}

    void feed(std::string_view line);

    long status() const { return status_; } // 0 before a status line
    const std::string& location() const { return location_; }
    const std::string& charset() const { return charset_; } // lower case, "" when none
    // The value of every Link header of the block, in order.
    const std::vector<std::string>& links() const { return links_; }
    const std::string& etag() const { return etag_; } // as sent, quotes included; "" when none
    // Whether an Accept-Patch header names the trickle ICE fragment type.
    bool accepts_trickle() const { return accepts_trickle_; }
    // A complete header block that the client does not follow any further.
    bool final() const { return final_; }

  private:
    bool following_;
    long status_ = 0;
    std::string location_;
    std::string charset_;
    std::vector<std::string> links_;
    std::string etag_;
    bool accepts_trickle_ = false;
    bool final_ = false;
};

// Whether an Accept-Patch value (a comma-separated list of media types) names
// "application/trickle-ice-sdpfrag".
bool names_trickle_fragment(std::string_view accept_patch);

// The three-digit code of a status line ("HTTP/1.1 201 Created"), 0 when there is none.
long parse_status_line(std::string_view line);

// The body as text in its declared character set: ISO-8859-1 is converted, anything else is read
// as UTF-8, with every invalid sequence replaced by U+FFFD.
std::string decode_body(std::string_view raw, std::string_view charset);

// `in` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view in);

} // namespace vv::webrtc
