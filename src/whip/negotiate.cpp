// SPDX-License-Identifier: MIT
// WHIP negotiation: not available until WHIP publishing lands; fails with a clear message.
#include "whip/negotiate.hpp"

namespace vv::whip {

common::Result<void, std::string> negotiate_whip(GstElement*, const std::string&,
                                                 const std::optional<std::string>&,
                                                 const std::optional<std::string>&,
                                                 pipeline::Seconds) {
    return common::err(std::string("WHIP publishing is not available in this build"));
}

} // namespace vv::whip
