// SPDX-License-Identifier: MIT
// Placeholder until the convert bin lands (issue 3).
#include "pipeline/convert_bin.hpp"

namespace vv::pipeline {
// Gives the fixed text for each level. build_convert_bin uses these names to write its error text.
const char* level_name(StreamLevel l) {
    switch (l) {
    case StreamLevel::Raw: return "Raw";
    case StreamLevel::Encoded: return "Encoded";
    case StreamLevel::Rtp: return "Rtp";
    }
    // A value outside the three enumerators, such as a cast integer, gets an empty name.
    return "";
}
// Every pair of levels, including from == to, gives an error that names both levels. For example,
// Raw to Rtp gives "convert bin Raw → Rtp not built yet".
common::Result<common::Ref<GstElement>> build_convert_bin(StreamLevel from, StreamLevel to,
                                                          const PipelineConfig&, bool) {
    return common::err(std::string("convert bin ") + level_name(from) + " → " + level_name(to) +
                       " not built yet");
}
// Returns an error for every codec.
common::Result<common::Ref<GstElement>> make_payloader(args::Codec) {
    return common::err(std::string("payloader not built yet"));
}
} // namespace vv::pipeline
