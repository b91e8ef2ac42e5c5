// SPDX-License-Identifier: MIT
// Network and file source bins against independent peers on loopback: an RTSP server run
// through Debian's python3 with GstRtspServer, gst-launch-1.0 senders and ffmpeg-made files.
// Each source bin plays into an appsink; every wait is bounded.
#include "pipeline/assemble.hpp"
#include "pipeline/timestamps/ntp_epoch.hpp"
#include "pipeline/source/file.hpp"
#include "pipeline/source/rtsp.hpp"
#include "pipeline/source/udp.hpp"
#include "pipeline/timestamps/probes.hpp"
#include "common/clock.hpp"
#include "source_test_util.hpp"

#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

namespace vv::pipeline {
namespace {

using common::Level;
using common::Ref;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kSystemPython = "/usr/bin/python3";

// Serves one launch description at rtsp://127.0.0.1:{port}/test until killed.
constexpr const char* kRtspServerScript = R"(
import sys, gi
gi.require_version('Gst', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import Gst, GstRtspServer, GLib
Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address('127.0.0.1')
server.set_service(sys.argv[1])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch(sys.argv[2])
factory.set_shared(True)
server.get_mount_points().add_factory('/test', factory)
server.attach(None)
GLib.MainLoop().run()
)";

int free_port(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool tcp_accepts(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

void send_udp(int port, const std::string& bytes) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

template <class F> bool wait_until(F&& done, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    while (!done()) {
        if (steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A peer process, terminated (and reaped) when the test ends.
class Peer {
  public:
    explicit Peer(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        common::GErrorPtr error;
        started_ = g_spawn_async(nullptr, args.data(), nullptr,
                                 static_cast<GSpawnFlags>(G_SPAWN_DO_NOT_REAP_CHILD |
                                                          G_SPAWN_SEARCH_PATH |
                                                          G_SPAWN_STDOUT_TO_DEV_NULL |
                                                          G_SPAWN_STDERR_TO_DEV_NULL),
                                 nullptr, nullptr, &pid_, error.out());
    }
    ~Peer() {
        if (!started_) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        const bool ended =
            wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5000ms);
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        g_spawn_close_pid(pid_);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool started() const { return started_; }

  private:
    GPid pid_{};
    bool started_ = false;
};

bool system_python_has_rtsp_server() {
    const std::string cmd = std::string(kSystemPython) +
                            " -c \"import gi; gi.require_version('GstRtspServer', '1.0')\" "
                            ">/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::unique_ptr<Peer> start_rtsp_server(int port, const std::string& launch) {
    auto peer = std::make_unique<Peer>(std::vector<std::string>{
        kSystemPython, "-c", kRtspServerScript, std::to_string(port), launch});
    if (!peer->started() || !wait_until([&] { return tcp_accepts(port); }, 10000ms)) return {};
    return peer;
}


// What left the source bin (appsink) and, optionally, what passed a pad inside it.
struct Seen {
    std::mutex mutex;
    std::vector<std::optional<std::uint64_t>> inner_refs;    // guarded by mutex
    std::vector<steady_clock::time_point> arrivals;          // at the appsink; guarded by mutex
    std::vector<std::optional<std::uint64_t>> output_refs;   // guarded by mutex
    std::string caps;                                        // guarded by mutex
    bool error = false;                                      // guarded by mutex
};

// The source bin in a pipeline of its own, played into an appsink that a thread drains.
class SourceRun {
  public:
    SourceRun(Ref<GstElement> src_bin, bool live) : pipeline_(make_pipeline(live)) {
        sink_ = Ref<GstElement>::sink(gst_element_factory_make("appsink", nullptr));
        g_object_set(sink_.get(), "sync", FALSE, nullptr);
        gst_bin_add_many(GST_BIN(pipeline_.get()), src_bin.get(), sink_.get(), nullptr);
        linked_ = gst_element_link(src_bin.get(), sink_.get());
        bin_ = std::move(src_bin);
        // Arrival times are taken on the streaming thread: the draining thread may lag.
        auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(sink_.get(), "sink"));
        gst_pad_add_probe(
            pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
                auto* seen = static_cast<Seen*>(data);
                std::lock_guard lock(seen->mutex);
                seen->arrivals.push_back(steady_clock::now());
                return GST_PAD_PROBE_OK;
            },
            &seen_, nullptr);
    }
    ~SourceRun() { stop(); }

    // Records the reference timestamp of every buffer leaving the named child's src pad.
    void watch_inner(const char* factory) {
        auto element = testing::child_by_factory(bin_.get(), factory);
        auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element.get(), "src"));
        gst_pad_add_probe(
            pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
            [](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
                auto* seen = static_cast<Seen*>(data);
                auto ts = reference_timestamp(GST_PAD_PROBE_INFO_BUFFER(info));
                std::lock_guard lock(seen->mutex);
                seen->inner_refs.push_back(ts);
                return GST_PAD_PROBE_OK;
            },
            &seen_, nullptr);
    }

    // False when the state change fails at once; its error still reaches the bus.
    bool start() {
        if (!linked_) return false;
        drain_ = std::thread([this] { drain(); });
        return gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) !=
               GST_STATE_CHANGE_FAILURE;
    }
    void stop() {
        stopping_ = true;
        if (drain_.joinable()) drain_.join();
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    }
    template <class F> auto with_seen(F&& f) {
        std::lock_guard lock(seen_.mutex);
        return f(seen_);
    }
    std::size_t frames() {
        return with_seen([](Seen& s) { return s.arrivals.size(); });
    }
    bool errored() {
        return with_seen([](Seen& s) { return s.error; });
    }

  private:
    void drain() {
        auto bus = Ref<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
        while (!stopping_) {
            auto sample = Ref<GstSample>::adopt(
                gst_app_sink_try_pull_sample(GST_APP_SINK(sink_.get()), GST_SECOND / 20));
            if (sample) {
                auto ts = reference_timestamp(gst_sample_get_buffer(sample.get()));
                common::GCharPtr caps(gst_caps_to_string(gst_sample_get_caps(sample.get())));
                std::lock_guard lock(seen_.mutex);
                seen_.output_refs.push_back(ts);
                seen_.caps = caps.get();
            }
            auto msg = Ref<GstMessage>::adopt(
                gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
            if (msg) {
                std::lock_guard lock(seen_.mutex);
                seen_.error = true;
            }
        }
    }

    Ref<GstElement> pipeline_;
    Ref<GstElement> sink_;
    Ref<GstElement> bin_;
    bool linked_ = false;
    Seen seen_;
    std::atomic<bool> stopping_{false};
    std::thread drain_;
};

bool near_now(std::uint64_t ts) {
    const auto now = static_cast<std::int64_t>(common::wall_clock_ns());
    return std::llabs(static_cast<std::int64_t>(ts) - now) < 60LL * 1'000'000'000LL;
}

// How many of the reference timestamps lie more than a minute away from wall-clock now.
std::size_t far_from_now(const std::vector<std::optional<std::uint64_t>>& refs) {
    return static_cast<std::size_t>(
        std::count_if(refs.begin(), refs.end(), [](auto& r) { return r && !near_now(*r); }));
}

bool has_record(Level level, const std::string& text) {
    for (const auto& r : testing::records_at(level))
        if (r == text) return true;
    return false;
}

// --- RTSP ----------------------------------------------------------------------------------

TEST(RtspPeer, SenderReportTimesReachTheBinInTheUnixEpoch) {
    if (!system_python_has_rtsp_server()) GTEST_SKIP() << "python3 GstRtspServer not available";
    const int port = free_port(SOCK_STREAM);
    // Standard sender reports: the server's session manager counts NTP time from 1900.
    auto server = start_rtsp_server(
        port, "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
              "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 ! "
              "rtph264pay name=pay0 pt=96 )");
    ASSERT_TRUE(server) << "RTSP server did not start";

    testing::clear_records();
    auto bin = build_rtsp_src_bin({"rtsp://127.0.0.1:" + std::to_string(port) + "/test"},
                                  args::Codec::H264);
    ASSERT_TRUE(bin) << bin.error();
    SourceRun run(std::move(*bin), true);
    run.watch_inner("queue"); // what entered the bin, after the epoch conversion
    ASSERT_TRUE(run.start());

    // The first sender report arrives within a few seconds of the first packet.
    const bool got_reference = wait_until(
        [&] {
            return run.with_seen([](Seen& s) {
                return std::any_of(s.inner_refs.begin(), s.inner_refs.end(),
                                   [](auto& r) { return r.has_value(); });
            });
        },
        20000ms);
    EXPECT_TRUE(got_reference) << "no reference timestamp from the session manager";
    EXPECT_TRUE(wait_until([&] { return run.frames() >= 10; }, 10000ms));
    run.stop();

    EXPECT_TRUE(has_record(Level::Info, "[RTSP] Source connected"));
    run.with_seen([](Seen& s) {
        EXPECT_EQ(far_from_now(s.inner_refs), 0u) << "entering the bin";
        EXPECT_EQ(far_from_now(s.output_refs), 0u) << "leaving the bin";
        EXPECT_NE(s.caps.find("video/x-h264"), std::string::npos) << s.caps;
        return 0;
    });
}

TEST(RtspPeer, OtherCodecAndAudioAreNotLinked) {
    if (!system_python_has_rtsp_server()) GTEST_SKIP() << "python3 GstRtspServer not available";
    const int port = free_port(SOCK_STREAM);
    auto server = start_rtsp_server(
        port, "( videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
              "x265enc tune=zerolatency speed-preset=ultrafast ! rtph265pay name=pay0 pt=96 "
              "audiotestsrc is-live=true ! alawenc ! rtppcmapay name=pay1 pt=8 )");
    ASSERT_TRUE(server) << "RTSP server did not start";

    testing::clear_records();
    auto bin = build_rtsp_src_bin({"rtsp://127.0.0.1:" + std::to_string(port) + "/test"},
                                  args::Codec::H264);
    ASSERT_TRUE(bin) << bin.error();
    SourceRun run(std::move(*bin), true);
    ASSERT_TRUE(run.start());
    const std::string warning = "Ignoring RTSP pad with encoding Some(\"H265\"), expected H264";
    EXPECT_TRUE(wait_until([&] { return has_record(Level::Warn, warning); }, 15000ms));
    run.stop();

    EXPECT_EQ(run.frames(), 0u);
    EXPECT_FALSE(has_record(Level::Info, "[RTSP] Source connected"));
    for (const auto& w : testing::records_at(Level::Warn)) {
        if (w.rfind("Ignoring RTSP pad", 0) == 0) {
            EXPECT_EQ(w, warning); // the audio pad is ignored silently
        }
    }
}

TEST(RtspPeer, UnreachableServerEndsInAnErrorWithoutFrames) {
    const int port = free_port(SOCK_STREAM); // nobody listens there
    auto bin = build_rtsp_src_bin({"rtsp://127.0.0.1:" + std::to_string(port) + "/test"},
                                  args::Codec::H264);
    ASSERT_TRUE(bin) << bin.error();
    SourceRun run(std::move(*bin), true);
    run.start(); // the state change itself may already fail
    EXPECT_TRUE(wait_until([&] { return run.errored(); }, 15000ms));
    run.stop();
    EXPECT_EQ(run.frames(), 0u);
}

// --- UDP -----------------------------------------------------------------------------------

std::unique_ptr<Peer> gst_sender(const std::string& pipeline) {
    std::vector<std::string> argv{"gst-launch-1.0", "-q"};
    // gst-launch-1.0 takes the description as separate words.
    std::string word;
    for (char c : pipeline + " ") {
        if (c == ' ') {
            if (!word.empty()) argv.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    auto peer = std::make_unique<Peer>(argv);
    if (!peer->started()) return {};
    return peer;
}

constexpr const char* kH264Test =
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=25/1 ! "
    "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! ";

TEST(UdpPeer, RtpAndMpegTsSendersDeliverParsedH264EvenAfterGarbage) {
    struct Case {
        const char* name;
        std::function<common::Result<Ref<GstElement>>(std::uint16_t)> build;
        std::string sender_tail;
    } cases[] = {
        {"rtp",
         [](std::uint16_t p) { return build_udp_rtp_src_bin({p}, args::Codec::H264); },
         "rtph264pay pt=96 config-interval=1 ! udpsink host=127.0.0.1 port="},
        {"mpegts",
         [](std::uint16_t p) { return build_udp_mpegts_src_bin({p}, args::Codec::H264); },
         "mpegtsmux ! udpsink host=127.0.0.1 port="},
    };
    for (const auto& c : cases) {
        const int port = free_port(SOCK_DGRAM);
        auto bin = c.build(static_cast<std::uint16_t>(port));
        ASSERT_TRUE(bin) << c.name << ": " << bin.error();
        SourceRun run(std::move(*bin), true);
        ASSERT_TRUE(run.start()) << c.name;
        for (int i = 0; i < 20; ++i)
            send_udp(port, std::string(200 + i, static_cast<char>(0x5a + i))); // not RTP, not TS
        auto sender = gst_sender(std::string(kH264Test) + c.sender_tail + std::to_string(port));
        ASSERT_TRUE(sender) << c.name;
        EXPECT_TRUE(wait_until([&] { return run.frames() >= 10; }, 15000ms)) << c.name;
        run.stop();
        EXPECT_FALSE(run.errored()) << c.name;
        run.with_seen([&](Seen& s) {
            EXPECT_NE(s.caps.find("video/x-h264"), std::string::npos) << c.name << s.caps;
            return 0;
        });
    }
}

// --- files ---------------------------------------------------------------------------------

// A 25 fps H.264 file of `frames` frames made by ffmpeg.
bool make_h264_file(const std::filesystem::path& out, int frames) {
    const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                            "-frames:v " + std::to_string(frames) +
                            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + out.string() +
                            "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(out);
}

TEST(FilePeer, PlaysAtTheFileRateNotFaster) {
    testing::TempDir tmp;
    const auto file = tmp.path() / "clip.mp4";
    ASSERT_TRUE(make_h264_file(file, 15));
    auto bin = build_file_src_bin({file.string(), std::nullopt}, args::Codec::H264);
    ASSERT_TRUE(bin) << bin.error();
    SourceRun run(std::move(*bin), false);
    ASSERT_TRUE(run.start());
    EXPECT_TRUE(wait_until([&] { return run.frames() >= 15; }, 15000ms));
    run.stop();
    run.with_seen([](Seen& s) {
        EXPECT_NE(s.caps.find("video/x-raw"), std::string::npos) << s.caps;
        for (std::size_t i = 1; i < s.arrivals.size(); ++i)
            EXPECT_GE(s.arrivals[i] - s.arrivals[0], i * 40ms - 2ms) << "frame " << i;
        return 0;
    });
}

TEST(FilePeer, UnusableFilesGiveNoFrame) {
    testing::TempDir tmp;
    const auto h264 = tmp.path() / "clip.mp4";
    ASSERT_TRUE(make_h264_file(h264, 5));
    const auto text = tmp.path() / "notes.txt";
    std::ofstream(text) << "not a video\n";
    struct Case {
        std::string location;
        args::Codec codec;
        bool reports_error; // parsebin may swallow its demuxer's not-linked error
    } cases[] = {
        {h264.string(), args::Codec::H265, false}, // another codec: never linked
        {text.string(), args::Codec::H264, false},  // not a video
        {(tmp.path() / "missing.mp4").string(), args::Codec::H264, true},
    };
    for (const auto& c : cases) {
        auto bin = build_file_src_bin({c.location, std::nullopt}, c.codec);
        ASSERT_TRUE(bin) << bin.error();
        SourceRun run(std::move(*bin), false);
        run.start();
        const bool errored = wait_until([&] { return run.errored(); }, 3000ms);
        if (c.reports_error) {
            EXPECT_TRUE(errored) << c.location;
        }
        run.stop();
        EXPECT_EQ(run.frames(), 0u) << c.location;
    }
}

} // namespace
} // namespace vv::pipeline
