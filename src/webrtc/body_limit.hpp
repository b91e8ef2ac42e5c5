// SPDX-License-Identifier: MIT
// The cap on how much of a reply body the WHIP client keeps (kMaxBodyBytes in http_client.hpp),
// apart from libcurl so that it can be tested alone. Pure; runs in libcurl's write callback on
// the requesting thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vv::webrtc {

// Appends `chunk` to `body` and returns true when the body then holds at most `limit` bytes;
// otherwise leaves `body` as it is and returns false. Throws only std::bad_alloc.
bool append_within(std::string& body, std::string_view chunk, std::size_t limit);

} // namespace vv::webrtc
