// SPDX-License-Identifier: MIT
// The reply body cap. Pure; any thread.
#include "whip/body_limit.hpp"

namespace vv::whip {

bool append_within(std::string& body, std::string_view chunk, std::size_t limit) {
    // Compared by subtraction: no sum of sizes can wrap around.
    if (body.size() > limit || chunk.size() > limit - body.size()) return false;
    body.append(chunk);
    return true;
}

} // namespace vv::whip
