// SPDX-License-Identifier: MIT
// The window sink bin and display availability: parse DISPLAY / WAYLAND_DISPLAY and try a plain
// socket connect, then make sure autovideosink's choice stops short of a process-killing sink.
// Building thread only; each connect attempt is bounded by a short poll.
#include "pipeline/sink/window.hpp"

#include "common/gst_ref.hpp"
#include "common/log.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <gst/gst.h>
#include <memory>
#include <vector>

// X11 and Wayland exist on the Unix desktops other than macOS.
#if defined(__unix__) && !defined(__APPLE__)
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace vv::pipeline {

using common::Ref;
using common::Result;

namespace {
constexpr int kXTcpBasePort = 6000;
constexpr std::string_view kXUnixDir = "/tmp/.X11-unix/X";
} // namespace

std::optional<XServerAddress> parse_x_display(std::string_view display) {
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view head = display.substr(0, colon);
    std::string_view number = display.substr(colon + 1);
    if (auto dot = number.find('.'); dot != std::string_view::npos) number = number.substr(0, dot);
    int n = -1;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (number.empty() || ec != std::errc{} || end != number.data() + number.size() || n < 0 ||
        n > 65535 - kXTcpBasePort)
        return std::nullopt;

    XServerAddress addr;
    // A full socket path before the display number (as XQuartz sets it).
    if (!head.empty() && head.front() == '/') {
        addr.unix_path = std::string(head);
        return addr;
    }
    std::string_view protocol;
    if (auto slash = head.find('/'); slash != std::string_view::npos) {
        protocol = head.substr(0, slash);
        head = head.substr(slash + 1);
    }
    const bool local = protocol == "unix" || (protocol.empty() && (head.empty() || head == "unix"));
    if (local) {
        addr.unix_path = std::string(kXUnixDir) + std::to_string(n);
        return addr;
    }
    addr.host = head.empty() ? "localhost" : std::string(head);
    addr.port = kXTcpBasePort + n;
    return addr;
}

std::optional<std::string> wayland_socket_path(std::string_view wayland_display,
                                               const char* runtime_dir) {
    if (wayland_display.empty()) return std::nullopt;
    if (wayland_display.front() == '/') return std::string(wayland_display);
    if (!runtime_dir || !*runtime_dir) return std::nullopt;
    return std::string(runtime_dir) + "/" + std::string(wayland_display);
}

#if defined(__unix__) && !defined(__APPLE__)

namespace {

constexpr int kConnectTimeoutMs = 1000;

// Owns one socket descriptor.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

// Non-blocking connect, waiting at most kConnectTimeoutMs for the outcome.
bool try_connect(int family, int protocol, const sockaddr* sa, socklen_t len) {
    Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol));
    if (s.get() < 0) return false;
    if (::connect(s.get(), sa, len) == 0) return true;
    // A local listener with a full backlog answers EAGAIN: a server is there all the same.
    if (family == AF_UNIX && errno == EAGAIN) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{s.get(), POLLOUT, 0};
    if (::poll(&p, 1, kConnectTimeoutMs) != 1) return false;
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) return false;
    return so_error == 0;
}

bool unix_reachable(const std::string& path, bool abstract) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0; // abstract names start with a NUL byte
    if (path.size() + offset >= sizeof sa.sun_path) return false;
    std::memcpy(sa.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                            (abstract ? 0 : 1));
    return try_connect(AF_UNIX, 0, reinterpret_cast<const sockaddr*>(&sa), len);
}

bool tcp_reachable(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* ai = found; ai && !ok; ai = ai->ai_next)
        ok = try_connect(ai->ai_family, ai->ai_protocol, ai->ai_addr, ai->ai_addrlen);
    ::freeaddrinfo(found);
    return ok;
}

bool x_reachable(const XServerAddress& addr) {
    if (addr.unix_path.empty()) return tcp_reachable(addr.host, addr.port);
    if (unix_reachable(addr.unix_path, false)) return true;
#ifdef __linux__
    // X servers on Linux also listen on the abstract name, which survives a private /tmp.
    return unix_reachable(addr.unix_path, true);
#else
    return false;
#endif
}

} // namespace

bool display_server_reachable() {
    if (const char* x = std::getenv("DISPLAY"); x && *x) {
        auto addr = parse_x_display(x);
        bool ok = addr && x_reachable(*addr);
        VV_LOG(common::Target::Pipeline, common::Level::Debug, "X display '{}' {}", x,
               ok ? "reachable" : "unreachable");
        if (ok) return true;
    }
    if (const char* w = std::getenv("WAYLAND_DISPLAY"); w && *w) {
        auto path = wayland_socket_path(w, std::getenv("XDG_RUNTIME_DIR"));
        bool ok = path && unix_reachable(*path, false);
        VV_LOG(common::Target::Pipeline, common::Level::Debug, "Wayland display '{}' {}", w,
               ok ? "reachable" : "unreachable");
        if (ok) return true;
    }
    return false;
}

#else

bool display_server_reachable() { return true; }

#endif

namespace {

// Video sinks that crash the process instead of failing when they cannot open their device
// (dfbvideosink without a framebuffer console).
constexpr std::array<std::string_view, 1> kProcessKillers{"dfbvideosink"};
// Console sinks that take seconds to give up (kmssink tries every DRM driver in turn).
constexpr std::array<std::string_view, 1> kSlowToFail{"kmssink"};

template <std::size_t N>
bool is_one_of(GstPluginFeature* f, const std::array<std::string_view, N>& names) {
    const std::string_view name = gst_plugin_feature_get_name(f);
    for (auto n : names)
        if (name == n) return true;
    return false;
}

bool opens(GstPluginFeature* feature) {
    auto candidate =
        Ref<GstElement>::sink(gst_element_factory_create(GST_ELEMENT_FACTORY(feature), nullptr));
    if (!candidate) return false;
    const bool ok =
        gst_element_set_state(candidate.get(), GST_STATE_READY) == GST_STATE_CHANGE_SUCCESS;
    gst_element_set_state(candidate.get(), GST_STATE_NULL);
    VV_LOG(common::Target::Pipeline, common::Level::Debug, "window sink {} {}",
           gst_plugin_feature_get_name(feature), ok ? "opens" : "does not open");
    return ok;
}

// autovideosink tries the video sinks of at least marginal rank in rank order (ties by name)
// and keeps the first that reaches READY. When a process killer is among them, autovideosink
// is safe only if some sink ranked ahead of it opens; which one does not matter here, so the
// sinks that are slow to fail are tried last.
Result<void> check_window_sink_choice() {
    // gst_element_factory_list_get_elements is (transfer full), a list of factories.
    common::FeatureListPtr list(gst_element_factory_list_get_elements(
        GST_ELEMENT_FACTORY_TYPE_SINK | GST_ELEMENT_FACTORY_TYPE_MEDIA_VIDEO, GST_RANK_MARGINAL));
    list =
        common::FeatureListPtr(g_list_sort(list.release(), gst_plugin_feature_rank_compare_func));

    std::vector<GstPluginFeature*> ahead; // borrowed from the list
    bool has_killer = false;
    for (GList* l = list.get(); l && !has_killer; l = l->next) {
        auto* feature = GST_PLUGIN_FEATURE(l->data);
        has_killer = is_one_of(feature, kProcessKillers);
        if (!has_killer) ahead.push_back(feature);
    }
    if (!has_killer) return {};

    std::stable_partition(ahead.begin(), ahead.end(),
                          [](GstPluginFeature* f) { return !is_one_of(f, kSlowToFail); });
    for (GstPluginFeature* feature : ahead)
        if (opens(feature)) return {};
    return common::err(std::string(kNoWindowSink));
}

} // namespace

Result<void> check_display_available() {
    if (!display_server_reachable()) return common::err(std::string(kNoDisplay));
    return check_window_sink_choice();
}

BinResult build_display_sink_bin(bool live, std::size_t index) {
    if (auto r = check_display_available(); !r) return r.error();

    std::vector<Prop> props;
    // A live picture is shown as it arrives; a file or image sequence plays at its own pace.
    if (live) props.push_back({"sync", false});
    ElementChain chain;
    chain.add("videoconvert");
    chain.add("autovideosink", nullptr, props);
    return chain.build(names::sink_bin_name(index).c_str(), {.sink = true});
}

} // namespace vv::pipeline
