// SPDX-License-Identifier: MIT
// WHIP negotiation: not available until WHIP publishing lands; fails with a clear message.
#include "whip/negotiate.hpp"

namespace vv::whip {

common::Result<WhipSession, std::string>
negotiate_whip(GstElement*, const std::string&, const std::optional<std::string>&,
               const std::optional<std::string>&, pipeline::Seconds, std::stop_token) {
    return common::err(std::string("WHIP publishing is not available in this build"));
}

void end_session(const WhipSession&) {}

} // namespace vv::whip
