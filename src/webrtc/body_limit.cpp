// SPDX-License-Identifier: MIT
// The reply body cap. Pure; any thread.
#include "webrtc/body_limit.hpp"

namespace vv::webrtc {

bool append_within(std::string& body, std::string_view chunk, std::size_t limit) {
    // Compared by subtraction: no sum of sizes can wrap around.
    if (body.size() > limit || chunk.size() > limit - body.size()) return false;
    body.append(chunk);
    return true;
}

} // namespace vv::webrtc
