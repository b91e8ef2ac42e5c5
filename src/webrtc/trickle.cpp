// SPDX-License-Identifier: MIT
// Trickle ICE by PATCH: the candidate feed, the PATCHes, and the offer POST that decides whether
// the endpoint takes trickled candidates. Runs on the negotiating thread, except the feed's
// signal handlers (webrtcbin's threads).
#include "webrtc/trickle.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "webrtc/answer.hpp"

#include <deque>
#include <gst/webrtc/webrtc.h>
#include <utility>

namespace vv::webrtc {

using common::err;
using common::Level;
using common::Target;
using namespace std::chrono_literals;

namespace {

// The first host candidates come a few milliseconds after the local description is set; an offer
// that carries them lets the endpoint start its checks before the first PATCH.
constexpr auto kFirstCandidateWait = 200ms;
// At most this many refusing endpoints are remembered; the oldest is dropped first.
constexpr std::size_t kRememberedEndpoints = 64;
constexpr const char* kGatheringTimedOut = "ICE gathering timed out after 10s";

std::mutex g_refusing_mutex;
// Shared by every negotiation in the process, so an endpoint refused once gets complete offers
// from any later session.
std::deque<std::string> g_refusing; // guarded by g_refusing_mutex; oldest first

// A duplicate is ignored; with 64 entries held, a new endpoint evicts the front one.
void remember_not_trickling(const std::string& endpoint) {
    std::lock_guard lock(g_refusing_mutex);
    for (const auto& e : g_refusing)
        if (e == endpoint) return;
    if (g_refusing.size() >= kRememberedEndpoints) g_refusing.pop_front();
    g_refusing.push_back(endpoint);
}

// Runs on webrtcbin's thread; an empty candidate is dropped, and exceptions end here since this is
// a C callback.
void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) noexcept {
    if (!candidate || !*candidate) return;
    try {
        (*static_cast<std::shared_ptr<CandidateFeed>*>(data))->add(mline, candidate);
    } catch (...) {
    }
}

// Each notify re-reads the state; only COMPLETE acts, and set_complete may safely repeat.
void on_gathering(GObject* object, GParamSpec*, gpointer data) noexcept {
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(object, "ice-gathering-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
        (*static_cast<std::shared_ptr<CandidateFeed>*>(data))->set_complete();
}

// Each connection owns a heap copy of the feed's shared_ptr, so the feed lives at least until that
// handler is disconnected.
void free_feed(gpointer data, GClosure*) {
    delete static_cast<std::shared_ptr<CandidateFeed>*>(data);
}

// The returned description may be empty when none is set; callers check it and its sdp.
Description local_description(GstElement* webrtcbin) {
    GstWebRTCSessionDescription* raw = nullptr;
    g_object_get(webrtcbin, "local-description", &raw, nullptr);
    return Description(raw); // boxed copy, (transfer full)
}

// 405 and 501 count as a refusal of PATCH; other errors count only as failures.
bool refused(long status) { return status == 405 || status == 501; }

} // namespace

// The lock is released before notifying so a woken waiter does not block on it at once.
void CandidateFeed::add(unsigned mline, std::string candidate) {
    {
        std::lock_guard lock(mutex_);
        candidates_.push_back({mline, std::move(candidate)});
    }
    cv_.notify_all();
}

void CandidateFeed::set_complete() {
    {
        std::lock_guard lock(mutex_);
        complete_ = true;
    }
    cv_.notify_all();
}

// complete is read under the same lock as the list, so when it is true the returned tail holds
// every candidate; with 3 known, from=1 gives 2 and from=5 gives none.
std::vector<LocalCandidate> CandidateFeed::since(std::size_t from, bool& complete) const {
    std::lock_guard lock(mutex_);
    complete = complete_;
    if (from >= candidates_.size()) return {};
    return {candidates_.begin() + static_cast<std::ptrdiff_t>(from), candidates_.end()};
}

// A time-out still returns true; only a stop request yields false.
bool CandidateFeed::wait_for(std::size_t count, std::chrono::milliseconds timeout,
                             std::stop_token stop) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, stop, timeout, [&] { return complete_ || candidates_.size() >= count; });
    return !stop.stop_requested();
}

bool CandidateFeed::wait_complete(std::chrono::milliseconds timeout, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Returns the predicate: true once complete, false after a time-out or stop.
    return cv_.wait_for(lock, stop, timeout, [&] { return complete_; });
}

CandidateWatch::CandidateWatch(GstElement* webrtcbin)
    : webrtcbin_(webrtcbin), feed_(std::make_shared<CandidateFeed>()) {
    // Each handler gets its own shared_ptr copy, released by free_feed when the handler goes.
    candidate_handler_ = g_signal_connect_data(
        webrtcbin, "on-ice-candidate", G_CALLBACK(&on_candidate),
        new std::shared_ptr<CandidateFeed>(feed_), &free_feed, GConnectFlags{});
    gathering_handler_ = g_signal_connect_data(
        webrtcbin, "notify::ice-gathering-state", G_CALLBACK(&on_gathering),
        new std::shared_ptr<CandidateFeed>(feed_), &free_feed, GConnectFlags{});
}

CandidateWatch::~CandidateWatch() {
    // A zero id means that connection failed, so there is nothing to disconnect.
    if (candidate_handler_) g_signal_handler_disconnect(webrtcbin_, candidate_handler_);
    if (gathering_handler_) g_signal_handler_disconnect(webrtcbin_, gathering_handler_);
}

Trickler::Trickler(std::string endpoint, WhipSession session, std::string etag, FragmentHead head,
                   std::shared_ptr<CandidateFeed> feed, std::size_t sent, bool announced)
    : endpoint_(std::move(endpoint)), session_(std::move(session)), etag_(std::move(etag)),
      head_(std::move(head)), feed_(std::move(feed)), sent_(sent), announced_(announced) {}

Trickler::Outcome Trickler::pump(std::stop_token stop) {
    if (done_) return Outcome::Taken;
    bool complete = false;
    auto fresh = feed_->since(sent_, complete);
    if (fresh.empty() && !complete) return Outcome::Taken;
    // Without an end, the endpoint keeps learning our addresses from our checks.
    const bool end = complete && !withhold_end_ && sent_ + fresh.size() > 0;
    if (fresh.empty() && !end) {
        done_ = true;
        return Outcome::Taken;
    }
    auto reply = patch_resource(session_.resource_url, session_.token, etag_,
                                trickle_fragment(head_, fresh, end), stop, session_.connections);
    // A request that never got a reply gives up without remembering the endpoint.
    if (!reply) {
        done_ = true;
        VV_LOG(Target::Whip, Level::Debug, "[WHIP] trickle ICE PATCH failed: {}", reply.error());
        return Outcome::Failed;
    }
    if (reply->status < 200 || reply->status > 299) {
        done_ = true;
        // An endpoint that never announced PATCH takes no fragment whatever it answers.
        if (refused(reply->status) || !announced_) remember_not_trickling(endpoint_);
        VV_LOG(Target::Whip, Level::Debug, "[WHIP] trickle ICE PATCH answered {}",
               status_text(reply->status));
        return refused(reply->status) ? Outcome::Refused : Outcome::Failed;
    }
    // The count only advances after a 2xx, so the next call starts after what the endpoint took.
    sent_ += fresh.size();
    if (!reply->etag.empty()) etag_ = reply->etag;
    // A batch read after completion was the last one, whether or not the end marker was withheld.
    done_ = complete;
    return Outcome::Taken;
}

void Trickler::finish(std::stop_token stop) {
    // The deadline is fixed once on entry, so repeated pumping cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + kGatheringWait;
    while (!done_ && !stop.stop_requested()) {
        bool complete = false;
        const auto known = feed_->since(0, complete).size();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Returns at the deadline even if trickling is not done.
        if (left <= 0ms) return;
        // Blocks only when every known candidate was sent and gathering goes on; the wait ends on
        // one more candidate, completion, the deadline or stop.
        if (known <= sent_ && !complete) feed_->wait_for(known + 1, left, stop);
        pump(stop);
    }
}

bool known_not_to_trickle(const std::string& endpoint) {
    std::lock_guard lock(g_refusing_mutex);
    for (const auto& e : g_refusing)
        if (e == endpoint) return true;
    return false;
}

common::Result<Offered, std::string>
post_offer_trickling(GstElement* webrtcbin, const std::string& endpoint,
                     const std::optional<std::string>& token,
                     const std::shared_ptr<CandidateFeed>& feed, std::stop_token stop) {
    // The complete offer: every candidate gathered, no trickle claimed.
    if (known_not_to_trickle(endpoint)) {
        // A false result is either a stop or the 10 s time-out; the stop token tells which error
        // text applies.
        if (!feed->wait_complete(kGatheringWait, stop))
            return err(std::string(stop.stop_requested() ? kStoppedText : kGatheringTimedOut));
        auto local = local_description(webrtcbin);
        if (!local || !local->sdp)
            return err(std::string("No local description after ICE gathering"));
        bool complete = false;
        auto reply = post_offer(endpoint, token,
                                offer_text(local->sdp, feed->since(0, complete), false), stop);
        if (!reply) return err(std::move(reply).error());
        return Offered{std::move(*reply), std::nullopt};
    }

    // Up to 200 ms for a first candidate; a time-out still sends the offer, only a stop ends here.
    if (!feed->wait_for(1, kFirstCandidateWait, stop)) return err(std::string(kStoppedText));
    auto local = local_description(webrtcbin);
    if (!local || !local->sdp) return err(std::string("No local description after the offer"));
    bool complete = false;
    // This count becomes the trickler's sent count, so PATCHes begin after the candidates the
    // offer carried.
    const auto known = feed->since(0, complete);
    auto reply = post_offer(endpoint, token, offer_text(local->sdp, known, true), stop);
    if (!reply) return err(std::move(reply).error());
    // A non-2xx reply goes back as it is, with no trickler.
    if (reply->status < 200 || reply->status > 299) return Offered{std::move(*reply), std::nullopt};
    // A session without a resource can take no PATCH: it keeps the candidates its offer carried.
    if (reply->session_url.empty()) {
        remember_not_trickling(endpoint);
        return Offered{std::move(*reply), std::nullopt};
    }
    // Trickled also where not announced: the first PATCH tells. Refused, the session is kept
    // (see the README) and the endpoint remembered.
    Trickler trickler(
        endpoint, make_session(endpoint, reply->session_url, token, reply->connections),
        reply->etag, fragment_head(local->sdp), feed, known.size(), reply->accepts_trickle);
    return Offered{std::move(*reply), std::move(trickler)};
}

} // namespace vv::webrtc
