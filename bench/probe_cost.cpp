// SPDX-License-Identifier: MIT
// Cost of the capture-time probes: the same chains run with and without the PTS stamp, the
// relays, the RTP extension writer and reader, alternating in one process, and the process CPU
// time per frame is printed for both. Runs on the main thread plus GStreamer's streaming threads.
#include "common/gst_ref.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "pipeline/timestamps/sender_time.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <gst/gst.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace {

using vv::common::Ref;

std::uint64_t process_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

// Frames reaching the sink: the CPU clock is read when the warm-up ends and when the measured
// frames have passed. Written by the streaming thread, read by main under the mutex.
struct FrameCounter {
    std::uint64_t warmup;
    std::uint64_t measured;
    std::mutex mutex;
    std::condition_variable done;
    std::uint64_t frames = 0;    // guarded by mutex
    std::uint64_t cpu_start = 0; // guarded by mutex
    std::uint64_t cpu_end = 0;   // guarded by mutex
};

GstPadProbeReturn count_frame(GstPad*, GstPadProbeInfo*, gpointer data) noexcept {
    auto& counter = **static_cast<std::shared_ptr<FrameCounter>*>(data);
    std::lock_guard lock(counter.mutex);
    ++counter.frames;
    if (counter.frames == counter.warmup) counter.cpu_start = process_cpu_ns();
    if (counter.frames == counter.warmup + counter.measured) {
        counter.cpu_end = process_cpu_ns();
        counter.done.notify_all();
    }
    return GST_PAD_PROBE_OK;
}

void free_counter(gpointer data) noexcept {
    delete static_cast<std::shared_ptr<FrameCounter>*>(data);
}

Ref<GstElement> child(GstElement* pipeline, const char* name) {
    return Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline), name));
}

struct Chain {
    const char* title;
    const char* description;
    std::uint64_t warmup;
    std::uint64_t frames;
    std::chrono::seconds timeout;
};

// Element names every chain uses: "src", "conv", "enc" (optional), "pay", "rx", "depay", "sink".
void install_probes(GstElement* pipeline) {
    using namespace vv::pipeline;
    add_pts_reference_probe(child(pipeline, "src").get());
    for (const char* relayed : {"conv", "enc", "depay"}) {
        if (auto e = child(pipeline, relayed)) add_depayloader_relay(e.get());
    }
    add_rtp_extension_writer(child(pipeline, "pay").get(), false);
    if (auto rx = child(pipeline, "rx")) {
        auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(rx.get(), "src"));
        add_sender_time_reader(pad.get());
    }
}

// CPU nanoseconds per frame of one run, or nothing after an error or a time-out.
std::optional<double> run_once(const Chain& chain, bool with_probes) {
    vv::common::GErrorPtr error;
    auto pipeline = Ref<GstElement>::sink(gst_parse_launch(chain.description, error.out()));
    if (!pipeline) {
        std::fprintf(stderr, "cannot build '%s': %s\n", chain.title,
                     error ? error->message : "unknown error");
        return std::nullopt;
    }
    if (with_probes) install_probes(pipeline.get());

    auto counter = std::make_shared<FrameCounter>();
    counter->warmup = chain.warmup;
    counter->measured = chain.frames;
    auto sink_pad =
        Ref<GstPad>::adopt(gst_element_get_static_pad(child(pipeline.get(), "sink").get(), "sink"));
    // transfer full: the probe owns its copy of the shared_ptr; free_counter deletes it.
    gst_pad_add_probe(sink_pad.get(), GST_PAD_PROBE_TYPE_BUFFER, &count_frame,
                      new std::shared_ptr<FrameCounter>(counter), &free_counter);

    if (gst_element_set_state(pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        std::fprintf(stderr, "'%s' does not start\n", chain.title);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        return std::nullopt;
    }
    auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline.get()));
    const auto deadline = std::chrono::steady_clock::now() + chain.timeout;
    std::optional<double> result;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock lock(counter->mutex);
            if (counter->done.wait_for(lock, std::chrono::milliseconds(100), [&] {
                    return counter->frames >= counter->warmup + counter->measured;
                })) {
                result = static_cast<double>(counter->cpu_end - counter->cpu_start) /
                         static_cast<double>(counter->measured);
                break;
            }
        }
        auto msg = Ref<GstMessage>::adopt(gst_bus_pop_filtered(
            bus.get(), static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
        if (msg) {
            vv::common::GErrorPtr failure;
            if (GST_MESSAGE_TYPE(msg.get()) == GST_MESSAGE_ERROR) {
                gst_message_parse_error(msg.get(), failure.out(), nullptr);
            }
            std::fprintf(stderr, "'%s' ended early: %s\n", chain.title,
                         failure ? failure->message : "end of stream");
            break;
        }
    }
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!result) std::fprintf(stderr, "'%s' gave no figure in time\n", chain.title);
    return result;
}

// Alternates the plain and the probed chain `rounds` times so drift in machine load hits both.
bool measure(const Chain& chain, int rounds, double unit, const char* unit_name) {
    std::printf("%s\n", chain.title);
    std::fflush(stdout);
    double plain = 0;
    double probed = 0;
    for (int r = 0; r < rounds; ++r) {
        auto a = run_once(chain, false);
        auto b = run_once(chain, true);
        if (!a || !b) return false;
        std::printf("  round %d: without %.3f %s/frame, with %.3f %s/frame\n", r + 1, *a / unit,
                    unit_name, *b / unit, unit_name);
        plain += *a;
        probed += *b;
    }
    plain /= rounds;
    probed /= rounds;
    std::printf("  without probes: %.3f %s CPU/frame\n  with probes:    %.3f %s CPU/frame\n"
                "  ratio with/without: %.3f  (difference %+.0f ns/frame)\n\n",
                plain / unit, unit_name, probed / unit, unit_name, probed / plain, probed - plain);
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);

    // The chain a live H.264 RTP sender and receiver run: 2 s measured per run after 2/3 s.
    const Chain live{
        "720p30 live: videotestsrc -> videoconvert -> x264enc -> rtph264pay -> identity "
        "-> rtph264depay -> fakesink",
        "videotestsrc name=src is-live=true "
        "! video/x-raw,width=1280,height=720,framerate=30/1 ! videoconvert name=conv "
        "! x264enc name=enc tune=zerolatency speed-preset=ultrafast "
        "! rtph264pay name=pay ! identity name=rx ! rtph264depay name=depay "
        "! fakesink name=sink sync=false",
        20, 60, std::chrono::seconds(15)};
    // The probes' own cost, without an encoder to hide it: tiny raw frames as fast as possible.
    const Chain bare{
        "probe path only: 16x16 I420 -> rtpvrawpay -> identity -> rtpvrawdepay, unpaced",
        "videotestsrc name=src is-live=false pattern=black "
        "! video/x-raw,format=I420,width=16,height=16,framerate=1000/1 "
        "! identity name=conv ! rtpvrawpay name=pay ! identity name=rx "
        "! rtpvrawdepay name=depay ! fakesink name=sink sync=false",
        1'000, 40'000, std::chrono::seconds(15)};

    std::printf("CPU time of the whole process per frame, alternating runs without and with the "
                "capture-time probes\n\n");
    bool ok = measure(live, 4, 1e6, "ms");
    ok = measure(bare, 2, 1e3, "us") && ok;
    gst_deinit();
    return ok ? 0 : 1;
}
