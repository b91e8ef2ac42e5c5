// SPDX-License-Identifier: MIT
// Branch recovery of a multi-sink pipeline: the record of each sink's branch bin and state,
// the bus sync handler that isolates a failing branch, removal, and the rebuild thread.
#pragma once

#include "common/gst_ref.hpp"
#include "webrtc/negotiate.hpp"

#include <cstddef>
#include <gst/gst.h>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vv::stream {

struct RunningStream;

enum class BranchState {
    Streaming,     // carrying data
    Isolated,      // failed: its buffers are dropped at its entry until it is removed
    Removed,       // removed for good (no reconnect policy)
    Rebuilding,    // a rebuild owns the branch
    RebuildFailed, // the rebuild attempt in flight saw its own branch fail
    GivenUp,       // removed after the last allowed rebuild attempt
};
const char* state_name(BranchState s);

// What one sink index of one built pipeline has: its branch bin and its recovery state, plus
// the WHIP session negotiated for it. One object per built pipeline, shared by its bus sync
// handler (streaming threads), the bus monitor, rebuild threads and stats snapshots.
class Branches {
  public:
    // `bins` per sink index; empty (or null entries) for a single-sink pipeline.
    Branches(std::size_t sink_count, std::vector<common::Ref<GstElement>> bins);

    std::size_t size() const { return sink_count_; }
    // The branch bin of sink `index`, or an empty Ref (single sink, or removed).
    common::Ref<GstElement> bin(unsigned index) const;
    // Takes the bin out of the record (for removal).
    common::Ref<GstElement> take_bin(unsigned index);
    void set_bin(unsigned index, common::Ref<GstElement> bin);

    BranchState state(unsigned index) const;
    unsigned attempts(unsigned index) const;
    void set_attempts(unsigned index, unsigned attempts);

    // The named state transitions. Each moves only from the states it names (compare and set),
    // so a failure recorded meanwhile is never overwritten; false when the branch was elsewhere.
    // Records an error of the branch and moves it on (Streaming -> Isolated, Rebuilding ->
    // RebuildFailed); returns the state it had.
    BranchState mark_failed(unsigned index, std::string error_text);
    std::string failure(unsigned index) const;
    // The bus monitor claims a first error: Streaming/Isolated -> Rebuilding (with a rebuild to
    // come) or Removed.
    bool claim_removal(unsigned index, bool rebuild);
    // A rebuild attempt starts: Rebuilding/RebuildFailed -> Rebuilding.
    bool begin_attempt(unsigned index);
    // The rebuilt branch delivers: Rebuilding -> Streaming. False when it failed meanwhile.
    bool finish_rebuild(unsigned index);
    // The last allowed attempt failed: Rebuilding/RebuildFailed -> GivenUp.
    bool give_up(unsigned index);

    // The WHIP session negotiated for sink `index` and its receiver's figures.
    void set_session(unsigned index, webrtc::Negotiated negotiated);
    std::optional<webrtc::WhipSession> take_session(unsigned index);
    // The session of a WHEP source: ended with the sinks' sessions.
    void set_source_session(webrtc::WhipSession session);
    // Every recorded session, the source's among them, taken out (so each is ended once).
    std::vector<webrtc::WhipSession> take_sessions();
    // The receiver figures of sink `index`'s current session; null when none.
    std::shared_ptr<const webrtc::ReceiverReports> receiver(unsigned index) const;
    // The ICE servers the endpoint of sink `index`'s current session named; none when none.
    std::vector<args::IceServer> endpoint_ice_servers(unsigned index) const;

  private:
    struct Record {
        common::Ref<GstElement> bin;
        BranchState state = BranchState::Streaming;
        unsigned attempts = 0;
        std::string failure;
        std::optional<webrtc::WhipSession> session;
        std::shared_ptr<const webrtc::ReceiverReports> receiver;
        std::vector<args::IceServer> endpoint_ice_servers;
    };
    bool transition(unsigned index, std::initializer_list<BranchState> from, BranchState to);
    const std::size_t sink_count_;
    mutable std::mutex mutex_; // guards: records_, source_session_
    std::vector<Record> records_;
    std::optional<webrtc::WhipSession> source_session_;
};

// Installs the sync handler on the pipeline's bus (multi-sink pipelines only): an error
// attributed to branch N drops everything entering the recorded bin of N from then on.
void install_branch_isolation(GstElement* pipeline, std::shared_ptr<Branches> branches);

// The first ancestor of `object` named "branch_…" and its parsed index (empty when the rest of
// the name is not a number); both empty when no ancestor has such a name.
struct BranchAncestor {
    common::Ref<GstObject> branch;
    std::optional<unsigned> index;
};
BranchAncestor find_branch_ancestor(GstObject* object);

// Unlinks `branch` from its tee, releases the tee pad, removes it from `pipeline` and sets it
// to NULL. Takes no lock; the caller serialises structural changes (the pipeline lock).
void remove_branch(GstElement* pipeline, GstElement* branch);

// Handles an error of branch `index` seen by the bus monitor: the first error of a streaming
// branch removes it and, with a reconnect policy, starts its rebuild thread. Bus monitor thread.
void handle_branch_error(const std::shared_ptr<RunningStream>& running, unsigned index,
                         const std::string& text);

} // namespace vv::stream
