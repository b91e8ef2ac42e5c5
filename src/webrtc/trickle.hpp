// SPDX-License-Identifier: MIT
// Trickle ICE towards a WHIP endpoint: the offer goes out at once with the candidates gathered so
// far, later ones follow by PATCH. An endpoint that does not take them (a PATCH refused) keeps
// that session; remembered per endpoint URL, it gets the complete offer from then on.
// Runs on the negotiating thread; the candidate feed is filled from webrtcbin's threads.
#pragma once

#include "common/result.hpp"
#include "webrtc/http_client.hpp"
#include "webrtc/negotiate.hpp"
#include "webrtc/one_shot.hpp"
#include "webrtc/sdpfrag.hpp"

#include <chrono>
#include <condition_variable>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vv::webrtc {

inline constexpr std::chrono::seconds kGatheringWait{10};

// The local candidates of one negotiation, in the order webrtcbin reported them. Any thread.
class CandidateFeed {
  public:
    void add(unsigned mline, std::string candidate);
    void set_complete();
    // The candidates from `from` on, and whether gathering was complete when they were read.
    std::vector<LocalCandidate> since(std::size_t from, bool& complete) const;
    // Until at least `count` candidates are known, gathering is complete, `timeout` passed or
    // stop was requested; true unless stopped.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout, std::stop_token stop);
    // Until gathering is complete; false when it was not within `timeout` (or stopped).
    bool wait_complete(std::chrono::milliseconds timeout, std::stop_token stop);

  private:
    mutable std::mutex mutex_;
    std::condition_variable_any cv_;
    std::vector<LocalCandidate> candidates_; // guarded by mutex_, as is complete_
    bool complete_ = false;
};

// Feeds a CandidateFeed from webrtcbin's "on-ice-candidate" and gathering state while it
// lives; created before the offer so that no candidate is missed. `webrtcbin` must outlive it.
class CandidateWatch {
  public:
    explicit CandidateWatch(GstElement* webrtcbin);
    CandidateWatch(const CandidateWatch&) = delete;
    CandidateWatch& operator=(const CandidateWatch&) = delete;
    ~CandidateWatch();
    const std::shared_ptr<CandidateFeed>& feed() const { return feed_; }

  private:
    GstElement* webrtcbin_;
    std::shared_ptr<CandidateFeed> feed_;
    gulong candidate_handler_ = 0;
    gulong gathering_handler_ = 0;
};

// Sends the candidates gathered after the offer to the session resource, by PATCH.
class Trickler {
  public:
    Trickler(std::string endpoint, WhipSession session, std::string etag, FragmentHead head,
             std::shared_ptr<CandidateFeed> feed, std::size_t sent, bool announced);
    enum class Outcome { Taken, Refused, Failed };
    // PATCHes what was gathered since the last call (nothing when there is nothing new), with
    // end-of-candidates once gathering is complete. Gives up (done() from then on) when the
    // endpoint refuses or the request fails.
    Outcome pump(std::stop_token stop);
    // True once end-of-candidates went out (or was withheld), or trickling was given up.
    bool done() const { return done_; }
    // No end-of-candidates: servers named after the offer may give relays that reach the
    // endpoint only as peer-reflexive addresses of our checks. Also withheld when no candidate
    // was ever sent.
    void withhold_end() { withhold_end_ = true; }
    // Pumps until done, at most until gathering completes (kGatheringWait) and stop.
    void finish(std::stop_token stop);

  private:
    std::string endpoint_;
    WhipSession session_;
    std::string etag_;
    FragmentHead head_;
    std::shared_ptr<CandidateFeed> feed_;
    std::size_t sent_;
    bool announced_; // the 201 carried Accept-Patch for fragments
    bool withhold_end_ = false;
    bool done_ = false;
};

// The POSTed offer's reply, and the trickler where candidates are still to follow by PATCH.
struct Offered {
    HttpReply reply;
    std::optional<Trickler> trickler;
};

// POSTs webrtcbin's local description (already set) to `endpoint`: complete (after gathering)
// to an endpoint known not to trickle, else at once. Errors as post_offer's (kStoppedText when
// stopped), or the gathering time-out. A reply that is no 2xx is returned as it is.
common::Result<Offered, std::string>
post_offer_trickling(GstElement* webrtcbin, const std::string& endpoint,
                     const std::optional<std::string>& token,
                     const std::shared_ptr<CandidateFeed>& feed, std::stop_token stop);

// Waits on `result` as OneShot::wait does, pumping `trickler` (where there is one still
// trickling) every few milliseconds meanwhile.
template <class T>
WaitStatus wait_trickling(OneShot<T>& result, std::optional<Trickler>& trickler,
                          std::chrono::milliseconds timeout, std::stop_token stop,
                          std::optional<T>& out) {
    constexpr std::chrono::milliseconds kSlice{5};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!trickler || trickler->done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            return result.wait(std::max(left, std::chrono::milliseconds(0)), stop, out);
        }
        const auto status = result.wait(kSlice, stop, out);
        if (status != WaitStatus::TimedOut) return status;
        if (std::chrono::steady_clock::now() >= deadline) return status;
        trickler->pump(stop);
    }
}

// Whether the endpoint refused trickled candidates before (the offer then goes out complete).
bool known_not_to_trickle(const std::string& endpoint);

} // namespace vv::webrtc
