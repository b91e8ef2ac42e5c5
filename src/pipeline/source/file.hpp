// SPDX-License-Identifier: MIT
// The media-file source bin and its pad claim: parsebin's first pad in the stream codec feeds the
// parser. The handler runs on parsebin's streaming threads.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <atomic>
#include <gst/gst.h>
#include <memory>
#include <string>

namespace vv::pipeline {

struct FileLinkState {
    std::string expected_caps; // "video/x-h264", ...
    std::shared_ptr<std::atomic<bool>> claimed;
    common::WeakRef<GstElement> parser; // the handler does nothing once it is gone
};

// Claims the pad, then links it to the parser when its caps name is the expected one;
// a caps-name mismatch or a failed link releases the claim.
void handle_file_pad_added(GstPad* pad, FileLinkState& state);

// filesrc → parsebin → (pad-added) parser, paced to real time.
common::Result<common::Ref<GstElement>> build_file_src_bin(const args::src::File& s,
                                                           args::Codec codec);

} // namespace vv::pipeline
