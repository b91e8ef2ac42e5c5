// SPDX-License-Identifier: MIT
// The bus monitor thread of an open stream, bus message classification and branch removal.
#pragma once

#include "common/result.hpp"
#include "common/stream_error.hpp"
#include "stream/running_stream.hpp"

#include <gst/gst.h>
#include <memory>
#include <optional>
#include <string>

namespace vv::stream {

struct BusEvent {
    enum class Kind { Error, Warning, Eos, Playing, SourceTimeout, Ignore };
    Kind kind = Kind::Ignore;
    std::optional<unsigned> branch; // Error only
    std::string text;               // Error and Warning
};

// Any thread; the caller holds the pipeline lock when `pipeline` is the current one.
BusEvent classify_bus_message(GstMessage* message, GstElement* pipeline);
// Parses "branch_{n}"; nullopt when the rest is not an unsigned decimal.
std::optional<unsigned> parse_branch_index(const char* name);

// Thread body, and the stream's one recovery owner: every bus message reaches it, and it alone
// removes failed branches (handing them to rebuild threads) and reconnects the whole stream.
// Returns success on stop, end of stream or UDP timeout, else the error.
common::Result<void, common::StreamError> bus_monitor(std::shared_ptr<RunningStream> running);

} // namespace vv::stream
