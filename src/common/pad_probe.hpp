// SPDX-License-Identifier: MIT
// Pad probes whose state is owned by the probe: the callable (with whatever it captures) lives on
// the heap and is freed by the probe's destroy notify, when the probe is removed or the pad goes.
// The callable runs on the pad's streaming thread.
#pragma once

#include <gst/gst.h>
#include <type_traits>
#include <utility>

namespace vv::common {

// Probe types for every buffer: payloaders push whole access units as buffer lists.
inline constexpr auto kBufferOrListProbe =
    static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

// Adds a probe calling `fn(GstPadProbeInfo*) -> GstPadProbeReturn`; `fn` is moved to the heap
// (transfer full to the probe). An exception escaping `fn` lets the data pass (GST_PAD_PROBE_OK).
// Returns the probe id (0 when the pad refused it; `fn` is freed then).
template <class Fn> gulong add_pad_probe(GstPad* pad, GstPadProbeType mask, Fn fn) {
    using State = std::decay_t<Fn>;
    auto* state = new State(std::move(fn));
    return gst_pad_add_probe(
        pad, mask,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) noexcept -> GstPadProbeReturn {
            try {
                return (*static_cast<State*>(data))(info);
            } catch (...) {
                return GST_PAD_PROBE_OK;
            }
        },
        state, [](gpointer data) noexcept { delete static_cast<State*>(data); });
}

} // namespace vv::common
