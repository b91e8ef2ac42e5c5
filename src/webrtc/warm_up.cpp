// SPDX-License-Identifier: MIT
// The WebRTC warm-up thread. GStreamer's DTLS elements share one generated key and certificate
// per process (an RSA key: a few hundred ms of CPU), made by the first DTLS decoder anyone
// creates. webrtcbin creates its own only when the offer is made, so the first stream of a
// process would wait for the key there; made here, it is generated while the pipeline is built
// and started. Later decoders then take the shared certificate at once.
#include "webrtc/warm_up.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/thread_name.hpp"

#include <gst/gst.h>
#include <mutex>
#include <system_error>
#include <thread>

namespace vv::webrtc {

using common::current_process;
using common::Level;
using common::Target;

namespace {

// Joined when the process exits: the key generation must not still run in OpenSSL while the
// library's exit handlers (registered earlier, by libcurl's initialisation at import) free it.
// A child forked meanwhile has no such thread: joining its copy would wait forever.
struct WarmUp {
    std::once_flag once;
    std::jthread thread;
    long started_in = 0;
    WarmUp() = default;
    WarmUp(const WarmUp&) = delete;
    WarmUp& operator=(const WarmUp&) = delete;
    ~WarmUp() {
        if (thread.joinable() && started_in != current_process()) thread.detach();
    }
};

WarmUp& warm_up() {
    static WarmUp state;
    return state;
}

void run() noexcept {
    try {
        common::set_thread_name("vv-whip-warmup");
        // Creating the element makes the process's certificate; the element itself is not needed.
        auto dtls = common::Ref<GstElement>::sink(gst_element_factory_make("dtlsdec", nullptr));
        if (!dtls)
            VV_LOG(Target::Whip, Level::Debug,
                   "[WHIP] no dtlsdec element: the DTLS certificate is made on first use");
    } catch (...) {
        // Thread entry point: a failure here only means no warm-up.
    }
}

} // namespace

void start_warm_up() {
    auto& state = warm_up();
    std::call_once(state.once, [&state] {
        try {
            state.started_in = current_process();
            state.thread = std::jthread(run);
        } catch (const std::system_error& e) {
            VV_LOG(Target::Whip, Level::Debug, "[WHIP] no warm-up thread: {}", e.what());
        }
    });
}

} // namespace vv::webrtc
