// SPDX-License-Identifier: MIT
// Repeated-warning collapsing. Bus monitor thread only.
#include "stream/repeated_warnings.hpp"

#include <algorithm>

namespace vv::stream {

namespace {

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string summary(const std::string& kind, std::size_t repeats) {
    return kind + " \xE2\x80\xA6 repeated " + std::to_string(repeats) + " times";
}

} // namespace

std::optional<std::string> RepeatedWarnings::on_warning(const std::string& text,
                                                        Clock::time_point now) {
    auto key = first_line(text);
    if (auto it = kinds_.find(key); it != kinds_.end()) {
        Kind& k = it->second;
        // A kind that was quiet for a while is news again: in full, not as a count.
        if (k.repeats == 0 && now - k.last_line >= kSummaryEvery) {
            k.last_line = now;
            return text;
        }
        ++k.repeats;
        return std::nullopt;
    }
    if (kinds_.size() >= kKinds) {
        auto oldest =
            std::min_element(kinds_.begin(), kinds_.end(), [](const auto& a, const auto& b) {
                return a.second.last_line < b.second.last_line;
            });
        kinds_.erase(oldest);
    }
    kinds_.emplace(std::move(key), Kind{now, 0});
    return text;
}

std::vector<std::string> RepeatedWarnings::due(Clock::time_point now) {
    std::vector<std::string> lines;
    for (auto& [kind, k] : kinds_) {
        if (k.repeats == 0 || now - k.last_line < kSummaryEvery) continue;
        lines.push_back(summary(kind, k.repeats));
        k.repeats = 0;
        k.last_line = now;
    }
    return lines;
}

} // namespace vv::stream
