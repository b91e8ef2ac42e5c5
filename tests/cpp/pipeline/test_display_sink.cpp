// SPDX-License-Identifier: MIT
// The window sink: DISPLAY / WAYLAND_DISPLAY parsing, the clear build error where no window can
// be opened (instead of autovideosink reaching dfbvideosink and crashing the process), and a
// real window under a virtual display (run the binary through scripts/with_display.sh).
#include "pipeline/sink/sink_bin.hpp"
#include "pipeline/sink/window.hpp"
#include "sink_test_util.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace vv::pipeline {
namespace {

using namespace vv::testing;
using std::chrono::seconds;

TEST(DisplayCheck, ParsesXDisplayValues) {
    struct Case {
        const char* display;
        const char* unix_path;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {":0", "/tmp/.X11-unix/X0", "", 0},
        {":1.0", "/tmp/.X11-unix/X1", "", 0},
        {"unix:2", "/tmp/.X11-unix/X2", "", 0},
        {"unix/:4.1", "/tmp/.X11-unix/X4", "", 0},
        {"localhost:10.0", "", "localhost", 6010},
        {"tcp/127.0.0.1:3", "", "127.0.0.1", 6003},
        {"tcp/:5", "", "localhost", 6005},
        {"/private/tmp/launchd-1/org.xquartz:0", "/private/tmp/launchd-1/org.xquartz", "", 0},
    };
    // Each good case maps a DISPLAY string to either a Unix socket path or a loopback host and TCP
    // port. The port is 6000 plus the display number, so "localhost:10.0" gives 6010 and "tcp/:5"
    // gives localhost with port 6005. A screen suffix such as ".0" or ".1" leaves the address
    // unchanged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.display);
        auto addr = parse_x_display(c.display);
        // ASSERT returns from the whole test body, so a failed parse ends the test before addr is
        // dereferenced.
        ASSERT_TRUE(addr);
        EXPECT_EQ(addr->unix_path, c.unix_path);
        EXPECT_EQ(addr->host, c.host);
        EXPECT_EQ(addr->port, c.port);
    }
    // Rejected inputs include an empty string, a missing colon, a missing or non-numeric display
    // number, a negative number and trailing junk. ":60000" is rejected too; as TCP it would be
    // port 6000 + 60000 = 66000, which does not fit in 16 bits.
    for (const char* bad : {"", "0", ":", ":x", "host:", ":-1", ":1x", ":60000"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_x_display(bad));
    }
}

// A relative name is joined onto the runtime dir, and an absolute name is used as is even with no
// runtime dir. A relative name with a null or empty runtime dir gives no path, and so does an
// empty name.
TEST(DisplayCheck, FindsWaylandSocket) {
    EXPECT_EQ(wayland_socket_path("wayland-0", "/run/user/1000"), "/run/user/1000/wayland-0");
    EXPECT_EQ(wayland_socket_path("/tmp/wl", nullptr), "/tmp/wl");
    EXPECT_FALSE(wayland_socket_path("wayland-0", nullptr));
    EXPECT_FALSE(wayland_socket_path("wayland-0", ""));
    EXPECT_FALSE(wayland_socket_path("", "/run/user/1000"));
}

// Always builds the H.264 display sink in live mode with index 0. It returns the build's error
// text, or an empty string when the build succeeds, so callers can compare straight against the
// error constants.
std::string display_build_error() {
    auto bin = build_sink_bin(args::sink::Display{}, args::Codec::H264, true, 0);
    return bin.ok() ? "" : bin.error();
}

// WAYLAND_DISPLAY stays cleared for the whole test, so DISPLAY alone decides the outcome. An unset
// DISPLAY and a set but unreachable one must give the same kNoDisplay error.
TEST(DisplaySink, WithoutAnyDisplay_FailsTheBuildClearly) {
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    {
        // The inner scope restores DISPLAY before the loop sets it again.
        ScopedEnv display("DISPLAY", std::nullopt);
        EXPECT_EQ(display_build_error(), kNoDisplay);
    }
    // Set, but nothing listens there.
    for (const char* unreachable : {":259", "127.0.0.1:259", "nonsense"}) {
        SCOPED_TRACE(unreachable);
        ScopedEnv display("DISPLAY", std::string(unreachable));
        EXPECT_EQ(display_build_error(), kNoDisplay);
    }
}

// Accepts connections on a loopback TCP port and closes them at once: a socket that is
// reachable but is no X server.
class ClosingListener {
  public:
    // Tries display numbers 100 to 199, that is TCP ports 6100 to 6199 on loopback. It keeps the
    // first socket that both binds and listens, and the fd_ < 0 test ends the loop there. A socket
    // that fails either call is closed and the next port is tried. If none succeeds, ok() is false
    // and no thread starts.
    ClosingListener() {
        for (int n = 100; n < 200 && fd_ < 0; ++n) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(static_cast<std::uint16_t>(6000 + n));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                ::listen(fd, 8) == 0) {
                fd_ = fd;
                display_number_ = n;
            } else {
                ::close(fd);
            }
        }
        // The thread starts only after fd_ and display_number_ are set, because serve() reads fd_.
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ClosingListener(const ClosingListener&) = delete;
    ClosingListener& operator=(const ClosingListener&) = delete;
    // stop_ is set before the join. serve() rechecks it after each poll timeout of at most 50 ms.
    // fd_ is closed only after the join, so the thread never polls a closed descriptor.
    ~ClosingListener() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    std::string display() const { return "127.0.0.1:" + std::to_string(display_number_); }

  private:
    // Each accepted connection is closed at once. A client can therefore connect, so the server
    // counts as reachable, but it never gets a reply. The 50 ms poll timeout is what lets the loop
    // notice stop_.
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c >= 0) ::close(c);
            }
        }
    }
    int fd_ = -1;
    int display_number_ = 0;
    // Atomic because the destructor writes it on one thread while serve() reads it on another.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool dfbvideosink_present() { return has_factory("dfbvideosink"); }

TEST(DisplaySink, ReachableSocketThatNoWindowSinkOpens_FailsInsteadOfReachingDfb) {
    if (!dfbvideosink_present()) GTEST_SKIP() << "dfbvideosink is not installed";
    ClosingListener fake_x;
    ASSERT_TRUE(fake_x.ok()) << "no free port in 6100..6199";
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    // The fake server passes the reachability check, so the build gets past the kNoDisplay check
    // and must fail later with kNoWindowSink instead.
    ScopedEnv display("DISPLAY", fake_x.display());
    EXPECT_TRUE(display_server_reachable());
    // xvimagesink, kmssink and ximagesink all fail to open it; autovideosink's next candidate
    // would be dfbvideosink, which takes the process down.
    EXPECT_EQ(display_build_error(), kNoWindowSink);
}

TEST(DisplaySink, WaylandSocketWithoutWaylandSinkAhead_FailsInsteadOfReachingDfb) {
    if (!dfbvideosink_present()) GTEST_SKIP() << "dfbvideosink is not installed";
    // waylandsink has dfbvideosink's rank and sorts after it by name.
    common::GCharPtr dir(g_dir_make_tmp("vv_wl_XXXXXX", nullptr));
    ASSERT_TRUE(dir);
    std::string path = std::string(dir.get()) + "/wayland-9";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // snprintf cuts the path at sun_path's size, so a long temporary path cannot overrun the
    // struct.
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    {
        // The three ScopedEnv objects are restored at the end of this block, before the socket is
        // closed and the directory removed.
        ScopedEnv display("DISPLAY", std::nullopt);
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::string(dir.get()));
        ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-9"));
        EXPECT_TRUE(display_server_reachable());
        // When /dev/dri exists, the outcome depends on whether kmssink opens it first, so the
        // error is only noted, not asserted.
        if (std::filesystem::exists("/dev/dri"))
            std::printf("note: /dev/dri exists, kmssink may open it ahead of dfbvideosink\n");
        else
            EXPECT_EQ(display_build_error(), kNoWindowSink);
    }
    ::close(fd);
    std::filesystem::remove_all(dir.get());
}

TEST(DisplaySink, UnderARealDisplay_ShowsTheVideo) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        GTEST_SKIP() << "DISPLAY is not set: run this binary through scripts/with_display.sh";
    // A bare Xvfb resets whenever its last client leaves and refuses clients for a moment
    // meanwhile; one connection held for the whole test keeps it up, as a desktop session does.
    auto keep_alive = Ref<GstElement>::sink(gst_element_factory_make("ximagesink", nullptr));
    ASSERT_TRUE(keep_alive);
    ASSERT_EQ(gst_element_set_state(keep_alive.get(), GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    // to_null is declared after keep_alive, so it is destroyed first. The element is set back to
    // NULL before its reference is dropped, even when an ASSERT returns early.
    struct ToNull {
        GstElement* e;
        ~ToNull() { gst_element_set_state(e, GST_STATE_NULL); }
    } to_null{keep_alive.get()};
    // Both modes use index 1, hence the name sink_bin_1. The bin holds videoconvert feeding
    // autovideosink, and the bin's ghost sink pad targets videoconvert.
    for (bool live : {true, false}) {
        SCOPED_TRACE(live ? "live" : "non-live");
        auto bin = build_sink_bin(args::sink::Display{}, args::Codec::H264, live, 1);
        ASSERT_TRUE(bin.ok()) << bin.error();
        EXPECT_EQ(name_of(GST_OBJECT(bin->get())), "sink_bin_1");
        EXPECT_EQ(child_factories(bin->get()),
                  (std::vector<std::string>{"autovideosink", "videoconvert"}));
        GstElement* window = children_of_factory(bin->get(), "autovideosink").at(0);
        GstElement* convert = children_of_factory(bin->get(), "videoconvert").at(0);
        EXPECT_EQ(prop<gboolean>(window, "sync"), !live); // sync stays at its default off-live
        EXPECT_EQ(peer_of(convert, "src").element, window);
        EXPECT_EQ(ghost_target(bin->get()).element, convert);

        // The bin is moved into the pipeline behind a 160x120 test source. With ten buffers,
        // wait_for_eos should return an empty string well inside 30 seconds.
        auto pipeline = pipeline_into(
            "videotestsrc num-buffers=10 ! video/x-raw,width=160,height=120,framerate=30/1 ! "
            "identity name=up",
            std::move(*bin));
        ASSERT_TRUE(pipeline);
        gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        EXPECT_EQ(wait_for_eos(pipeline.get(), seconds(30)), "");
        // autovideosink settled on a real window sink.
        std::vector<std::string> chosen = child_factories(window);
        gst_element_set_state(pipeline.get(), GST_STATE_NULL);
        ASSERT_EQ(chosen.size(), 1u);
        EXPECT_TRUE(chosen[0] == "ximagesink" || chosen[0] == "xvimagesink") << chosen[0];
    }
}

} // namespace
} // namespace vv::pipeline
