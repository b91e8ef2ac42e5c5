// SPDX-License-Identifier: MIT
// In-stream retransmission: a history of the packets sent, filled on the streaming thread; the
// session manager's requests (upstream events, on the thread reading RTCP) are answered by the
// streaming thread with the next packets it sends, so only that thread ever pushes media.
#include "webrtc/in_stream_retransmission.hpp"

#include "common/log.hpp"
#include "common/pad_probe.hpp"
#include "common/probe_buffers.hpp"
#include "webrtc/inner_elements.hpp"

#include <gst/rtp/gstrtpbuffer.h>
#include <memory>
#include <string>

namespace vv::webrtc {

using common::Level;
using common::Ref;
using common::Target;

namespace {

// The session manager's request for one lost packet, sent upstream on its RTP input.
constexpr const char* kRequestEvent = "GstRTPRetransmissionRequest";

struct PacketId {
    std::uint32_t ssrc;
    std::uint16_t seqnum;
};

std::optional<PacketId> packet_id(GstBuffer* packet) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!packet || !gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp)) return std::nullopt;
    PacketId id{gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_seq(&rtp)};
    gst_rtp_buffer_unmap(&rtp);
    return id;
}

// Lets every SRTP encoder inside `webrtcbin` protect a packet index a second time. Safe only
// because what repeats is the very packet sent before (a different payload under a used index
// would weaken the encryption); nothing but the history sends a sequence number twice.
bool allow_repeated_packets(GstElement* webrtcbin) {
    bool any = false;
    for (const auto& srtp : inner_elements(webrtcbin, "srtpenc")) {
        if (!g_object_class_find_property(G_OBJECT_GET_CLASS(srtp.get()), "allow-repeat-tx"))
            continue;
        g_object_set(srtp.get(), "allow-repeat-tx", TRUE, nullptr);
        any = true;
    }
    return any;
}

// Owned by the pad's probes; logs what it did when the pad goes.
struct Answerer {
    PacketHistory history;
    ~Answerer() {
        if (history.answered() || history.missed())
            VV_LOG(Target::Whip, Level::Debug,
                   "[WHIP] lost packets sent again in the stream: {} ({} asked for too late)",
                   history.answered(), history.missed());
    }
};

// Takes the session manager's requests passing `pad` upstream.
void take_requests_on(GstPad* pad, const std::shared_ptr<Answerer>& answerer) {
    common::add_pad_probe(
        pad, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, [answerer](GstPadProbeInfo* info) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            if (GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM ||
                !gst_event_has_name(event, kRequestEvent))
                return GST_PAD_PROBE_OK;
            const GstStructure* s = gst_event_get_structure(event);
            guint seqnum = 0;
            guint ssrc = 0;
            if (gst_structure_get_uint(s, "seqnum", &seqnum) &&
                gst_structure_get_uint(s, "ssrc", &ssrc))
                answerer->history.request(ssrc, static_cast<std::uint16_t>(seqnum));
            // Answered here: what sits upstream would answer with the declined stream, or not at
            // all.
            return GST_PAD_PROBE_DROP;
        });
}

constexpr const char* kRtxSender = "rtprtxsend";

void take_requests_from(GstElement* rtx_sender, const std::shared_ptr<Answerer>& answerer) {
    for (const auto& pad : pads_of(rtx_sender, GST_PAD_SRC)) take_requests_on(pad.get(), answerer);
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) noexcept {
    GstElementFactory* factory = gst_element_get_factory(element); // transfer none
    if (factory && g_str_equal(GST_OBJECT_NAME(factory), kRtxSender))
        take_requests_from(element, *static_cast<std::shared_ptr<Answerer>*>(data));
}

// Remembers the packets going into webrtcbin through `pad` and sends the ones asked for again.
void send_again_on(GstPad* pad, const std::shared_ptr<Answerer>& answerer) {
    // The probe lives on the pad: the pad outlives it.
    common::add_pad_probe(pad, common::kBufferOrListProbe, [answerer, pad](GstPadProbeInfo* info) {
        if (GST_PAD_PROBE_INFO_DATA(info) == nullptr) return GST_PAD_PROBE_OK;
        auto again = answerer->history.take_requested();
        common::for_each_buffer(
            info, [&](common::BufferSlot& slot) { answerer->history.remember(slot.get()); });
        if (again.empty()) return GST_PAD_PROBE_OK;
        if (common::is_list(info)) {
            // Ahead of the new packets: the receiver waits for the old ones first.
            GstBufferList* list =
                gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
            GST_PAD_PROBE_INFO_DATA(info) = list;
            for (guint i = 0; i < again.size(); ++i)
                gst_buffer_list_insert(list, static_cast<gint>(i), again[i].release());
            return GST_PAD_PROBE_OK;
        }
        // A lone buffer cannot become a list here: the old packets go straight to what the pad
        // feeds, on this thread, just before it.
        auto* ghost = GST_IS_GHOST_PAD(pad) ? GST_GHOST_PAD(pad) : nullptr;
        auto target = Ref<GstPad>::adopt(ghost ? gst_ghost_pad_get_target(ghost) : nullptr);
        if (target)
            for (auto& packet : again) gst_pad_chain(target.get(), packet.release());
        return GST_PAD_PROBE_OK;
    });
}

} // namespace

void PacketHistory::remember(GstBuffer* packet) {
    const auto id = packet_id(packet);
    if (!id) return;
    std::lock_guard lock(mutex_);
    slots_[id->seqnum % kPackets] = Slot{id->ssrc, id->seqnum, Ref<GstBuffer>::borrow(packet)};
}

void PacketHistory::request(std::uint32_t ssrc, std::uint16_t seqnum) {
    std::lock_guard lock(mutex_);
    if (pending_.size() >= kPendingRequests) {
        ++missed_;
        return;
    }
    pending_.push_back(Request{ssrc, seqnum});
}

std::vector<Ref<GstBuffer>> PacketHistory::take_requested() {
    std::vector<Ref<GstBuffer>> found;
    std::lock_guard lock(mutex_);
    if (pending_.empty()) return found;
    for (const auto& r : pending_) {
        const Slot& slot = slots_[r.seqnum % kPackets];
        if (slot.packet && slot.ssrc == r.ssrc && slot.seqnum == r.seqnum) {
            found.push_back(slot.packet.clone());
            ++answered_;
        } else {
            ++missed_;
        }
    }
    pending_.clear();
    return found;
}

std::uint64_t PacketHistory::answered() const {
    std::lock_guard lock(mutex_);
    return answered_;
}

std::uint64_t PacketHistory::missed() const {
    std::lock_guard lock(mutex_);
    return missed_;
}

bool retransmit_in_stream(GstElement* webrtcbin) {
    if (!allow_repeated_packets(webrtcbin)) return false;
    const auto pads = pads_of(webrtcbin, GST_PAD_SINK);
    if (pads.empty()) return false;
    // One history for all: the requests name the stream (SSRC) they are for.
    auto answerer = std::make_shared<Answerer>();
    for (const auto& pad : pads) {
        take_requests_on(pad.get(), answerer);
        send_again_on(pad.get(), answerer);
    }
    // webrtcbin's retransmission sender, made for the offer's RTX stream, takes the requests
    // first; with RTX declined it has nothing to send them in.
    // It is made when the answer is applied, so it is looked for as it comes.
    for (const auto& rtx : inner_elements(webrtcbin, kRtxSender))
        take_requests_from(rtx.get(), answerer);
    g_signal_connect_data(
        webrtcbin, "deep-element-added", G_CALLBACK(&on_element_added),
        new std::shared_ptr<Answerer>(answerer),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Answerer>*>(data); },
        GConnectFlags{});
    return true;
}

} // namespace vv::webrtc
