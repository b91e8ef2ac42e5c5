// SPDX-License-Identifier: MIT
// Stream.stats() and Stream.graph(): the core's snapshot as plain Python values. The snapshot
// is taken with the GIL released; the dict is built with it held.
#include "py/gil.hpp"
#include "py/stream_binding.hpp"
#include "stream/stream.hpp"

namespace vv::bindings {

namespace {

py::dict to_dict(const stream::StreamStats& s) {
    py::list sinks;
    for (const auto& k : s.sinks) {
        py::dict d;
        d["index"] = k.index;
        d["kind"] = k.kind;
        d["state"] = k.state;
        d["rebuild_attempts"] = k.rebuild_attempts;
        if (k.kind == "whip") {
            d["receiver_report_age_s"] = k.receiver_report_age_s
                                             ? py::object(py::float_(*k.receiver_report_age_s))
                                             : py::object(py::none());
            const auto text = [](const std::optional<std::string>& v) {
                return v ? py::object(py::str(*v)) : py::object(py::none());
            };
            d["local_candidate_type"] = text(k.candidates.local_type);
            d["remote_candidate_type"] = text(k.candidates.remote_type);
            d["candidate_transport"] = text(k.candidates.transport);
            d["ice_restarts"] = k.ice_restarts;
        }
        sinks.append(d);
    }
    py::dict app;
    for (const auto& f : s.flows) {
        py::dict d;
        d["frames"] = f.frames;
        d["bytes"] = f.bytes;
        app[py::str(f.element)] = d;
    }
    py::object whip = py::none();
    if (s.whip) {
        py::dict d;
        d["target_kbps"] = s.whip->target_kbps;
        d["actual_kbps"] = s.whip->actual_kbps;
        d["rtt_ms"] = s.whip->rtt_ms;
        d["jitter_ms"] = s.whip->jitter_ms;
        d["loss_pct"] = s.whip->loss_pct;
        d["pli_count"] = s.whip->pli_count;
        whip = d;
    }
    py::dict out;
    out["sinks"] = sinks;
    out["encoded_bytes"] = s.encoded_bytes;
    out["app"] = app;
    out["whip"] = whip;
    return out;
}

} // namespace

void add_inspection_methods(StreamClass& cls) {
    cls.def(
        "stats",
        [](const stream::Stream& s) {
            std::optional<stream::StreamStats> snap;
            {
                ReleasedGil nogil;
                snap = s.stats();
            }
            return snap ? to_dict(*snap) : py::dict();
        },
        "stats($self)\n--\n\n"
        "A snapshot of the running stream as a plain dict; an empty dict while closed. Safe "
        "from any thread at any time.\nKeys: 'sinks' (per sink: 'index', 'kind', 'state' — "
        "streaming, removed, rebuilding or given up — 'rebuild_attempts' and, for WHIP sinks, "
        "'receiver_report_age_s': seconds since the receiver's last RTCP, None before the "
        "first; 'local_candidate_type' and 'remote_candidate_type' of the selected ICE pair "
        "('host', 'srflx', 'prflx', 'relay' or None), 'candidate_transport' ('udp', 'tcp', "
        "'tls': for relay, to the TURN server) and 'ice_restarts'), "
        "'encoded_bytes' (bytes out of the encoder), 'app' (frames and bytes through each "
        "application source and sink, by element name) and 'whip' (the first WHIP sink's "
        "latest poll: target and actual kbit/s, rtt and jitter in ms, loss in %, PLI count; "
        "None before the first poll).");
    cls.def(
        "graph",
        [](const stream::Stream& s) {
            std::optional<std::string> dot;
            {
                ReleasedGil nogil;
                dot = s.graph();
            }
            if (!dot) throw std::runtime_error(stream::kStreamNotOpen);
            return *dot;
        },
        "graph($self)\n--\n\n"
        "The running pipeline as Graphviz DOT text (render it with `dot -Tsvg`).\nRaises "
        "RuntimeError when the stream is not open.");
}

} // namespace vv::bindings
