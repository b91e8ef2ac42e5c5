// SPDX-License-Identifier: MIT
// The WHIP statistics thread: not available until WHIP publishing lands.
#include "whip/stats.hpp"

namespace vv::whip {

void WhipStatsBoard::publish(const WhipPoll& poll) {
    std::lock_guard lock(mutex_);
    latest_ = poll;
}

std::optional<WhipPoll> WhipStatsBoard::latest() const {
    std::lock_guard lock(mutex_);
    return latest_;
}

bool start_whip_stats(WhipStatsContext) { return false; }

} // namespace vv::whip
