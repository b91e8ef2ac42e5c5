// SPDX-License-Identifier: MIT
// Collapses repeated warnings: hostile input (random datagrams at a UDP source, say) can make an
// element warn once per packet, hundreds of times a second. The first of a kind is logged, then
// at most one summary a second. Bus monitor thread only; the clock is given, for tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vv::stream {

class RepeatedWarnings {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kSummaryEvery = std::chrono::seconds(1);
    static constexpr std::size_t kKinds = 64; // kinds remembered; the oldest is forgotten first

    // A warning arrived. Returns the text to log now (the first of its kind, in full), or nullopt
    // when it only counts towards the next summary. A kind is the warning's first line: the
    // element's name and the message, without the debug text that may vary per packet.
    std::optional<std::string> on_warning(const std::string& text, Clock::time_point now);

    // Summaries that are due: "<first line> … repeated N times" for each kind with repeats
    // counted since its last line at least kSummaryEvery ago.
    std::vector<std::string> due(Clock::time_point now);

  private:
    struct Kind {
        Clock::time_point last_line;
        std::size_t repeats = 0;
    };
    std::map<std::string, Kind> kinds_;
};

} // namespace vv::stream
