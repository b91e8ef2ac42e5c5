// SPDX-License-Identifier: MIT
// The HTTP side of WHIP against the plain endpoint of tests/peers, started on loopback.
#include "log_recorder.hpp"
#include "webrtc/http_client.hpp"
#include "webrtc/negotiate.hpp"

#include <chrono>
#include <cstdio>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

// Passed to posix_spawnp so the child inherits this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string peer_script() {
    // Locates the peer script from this source file's build-time path, independent of the working
    // directory.
    std::string here = __FILE__; // tests/cpp/webrtc/<this file>
    return here.substr(0, here.rfind("/cpp/webrtc/")) + "/peers/plain_whip_server.py";
}

// The plain endpoint as a child process on a free loopback port.
class PlainServer {
  public:
    // Starts the script with its stdout on a pipe and blocks until it prints its first line, which
    // must read PORT n. If spawning or reading fails, port_ stays 0 and ok() reports false.
    PlainServer() {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        // The child keeps only the write end, as its stdout.
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string script = peer_script();
        const char* argv[] = {"python3", script.c_str(), nullptr};
        if (posix_spawnp(&pid_, "python3", &actions, nullptr, const_cast<char**>(argv), environ) !=
            0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent's write end must be closed, or fgets would never see end of file if the child
        // exited without printing.
        close(fds[1]);
        FILE* out = fdopen(fds[0], "r");
        char line[64] = {};
        if (out && std::fgets(line, sizeof line, out)) std::sscanf(line, "PORT %d", &port_);
        if (out) std::fclose(out);
    }
    // Terminates and reaps the child so it does not outlive the suite.
    ~PlainServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ok() const { return pid_ > 0 && port_ > 0; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // The recorded requests as the endpoint's JSON text.
    std::string requests() const {
        // Uses the client under test itself, with no token and an empty body. Any failure yields
        // an empty string.
        auto r = vv::webrtc::post_offer(url("/_requests"), std::nullopt, "", {});
        return r ? r->body : std::string();
    }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

class HttpClient : public ::testing::Test {
  protected:
    // One endpoint serves the whole suite: it starts before the first test and stops after the
    // last.
    static void SetUpTestSuite() { server_ = new PlainServer(); }
    static void TearDownTestSuite() { delete server_; }
    // Every test fails at once if the endpoint never reported a port.
    void SetUp() override { ASSERT_TRUE(server_->ok()) << "plain endpoint did not start"; }
    static PlainServer* server_;
};
PlainServer* HttpClient::server_ = nullptr;

TEST(HttpTexts, StatusTextAndRejectionMessage) {
    EXPECT_EQ(vv::webrtc::status_text(401), "401 Unauthorized");
    EXPECT_EQ(vv::webrtc::status_text(418), "418 I'm a teapot");
    // An unknown code still yields its number followed by a placeholder text.
    EXPECT_EQ(vv::webrtc::status_text(599), "599 <unknown status code>");
    EXPECT_EQ(vv::webrtc::rejection_message(403, "denied"),
              "WHIP server rejected offer: 403 Forbidden \xE2\x80\x94 denied");
}

// A long refusal (an error page) is cut to a readable length, never inside a character.
struct BodyCutCase {
    const char* name;
    std::string body;
    std::string shown;
};

// The limit is 500 bytes. A longer body shows its first 500 bytes, a marker and its full length.
// In the last row, bytes 500 and 501 hold one two-byte character, so only 499 bytes are shown, and
// the length counts all 505.
const BodyCutCase kBodyCuts[] = {
    {"exactly_the_limit", std::string(500, 'x'), std::string(500, 'x')},
    {"one_over", std::string(501, 'x'), std::string(500, 'x') + "\xE2\x80\xA6 (501 bytes)"},
    {"error_page", std::string(800000, 'p'), std::string(500, 'p') + "\xE2\x80\xA6 (800000 bytes)"},
    // A two-byte character across the cut is left out whole.
    {"character_across_the_cut", std::string(499, 'x') + "\xC3\xA9" + "tail",
     std::string(499, 'x') + "\xE2\x80\xA6 (505 bytes)"},
};

class BodyCuts : public ::testing::TestWithParam<BodyCutCase> {};

TEST_P(BodyCuts, ShowAReadableLength) {
    EXPECT_EQ(vv::webrtc::rejection_message(403, GetParam().body),
              "WHIP server rejected offer: 403 Forbidden \xE2\x80\x94 " + GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Rejection, BodyCuts, ::testing::ValuesIn(kBodyCuts),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(HttpClient, LocationIsResolvedAgainstTheRequestUrl) {
    // The session URL must equal the full URL on the same server, so the Location header is
    // resolved against the request URL.
    auto r = vv::webrtc::post_offer(server_->url("/created"), std::string("tok-1"), "v=0\r\n", {});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->session_url, server_->url("/session/abc"));
    // A 403 is still a returned response rather than an error, and without a Location the session
    // URL stays empty.
    auto plain = vv::webrtc::post_offer(server_->url("/reject/403?body=no"), std::nullopt, "", {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->session_url, "");
}

TEST_F(HttpClient, EndSessionDeletesWithTheSameAuthorization) {
    vv::webrtc::end_session({server_->url("/session/abc"), std::string("secret-token-77"), {}}, {});
    // With an empty session URL no request goes out, so the last DELETE in the log still belongs
    // to the first call.
    vv::webrtc::end_session({"", std::string("x"), {}}, {}); // nothing to end: no request
    const std::string log = server_->requests();
    const auto del = log.rfind("\"DELETE\"");
    ASSERT_NE(del, std::string::npos) << log;
    const std::string tail = log.substr(del);
    EXPECT_NE(tail.find("/session/abc"), std::string::npos);
    EXPECT_NE(tail.find("\"Authorization\": \"Bearer secret-token-77\""), std::string::npos)
        << tail;
}

// The client port of the last recorded request with `method`, as the endpoint's JSON has it.
std::string last_port(const std::string& log, const std::string& method) {
    // Searches forward from the last entry for method to the first port key after it. 8 is the
    // length of the quoted key plus colon and space, and the digits up to the first non-digit form
    // the port. If either search fails, the result is an empty string.
    const auto at = log.rfind("\"method\": \"" + method + "\"");
    if (at == std::string::npos) return {};
    const auto port = log.find("\"port\": ", at);
    if (port == std::string::npos) return {};
    const auto start = port + 8;
    return log.substr(start, log.find_first_not_of("0123456789", start) - start);
}

// Equal client ports for the POST and the DELETE show that the DELETE reused the POST's
// connection, handed over through r->connections and make_session.
TEST_F(HttpClient, TheDeleteGoesOverThePostsConnection) {
    // No new handshake, so no SYN that could be lost while close() waits.
    auto r = vv::webrtc::post_offer(server_->url("/created"), std::string("tok-3"), "v=0\r\n", {});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->connections);
    vv::webrtc::end_session(vv::webrtc::make_session(server_->url("/whip"), r->session_url,
                                                     std::string("tok-3"), r->connections),
                            {});
    const std::string log = server_->requests();
    const auto post = last_port(log, "POST");
    EXPECT_FALSE(post.empty()) << log;
    EXPECT_EQ(last_port(log, "DELETE"), post) << log;
}

TEST_F(HttpClient, EndSessionGivesUpAfterTwoSecondsAndLogsAtDebugWithoutTheToken) {
    vv::testing::clear_records();
    const auto start = std::chrono::steady_clock::now();
    vv::webrtc::end_session({server_->url("/session/slow-9"), std::string("secret-token-88"), {}},
                            {});
    const auto took = std::chrono::steady_clock::now() - start;
    // The slow route answers only after 5 s, so a duration between 1.9 s and 4 s shows the 2 s
    // limit ended the wait. The single record must be at debug level and must not contain the
    // token.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 4s); // the server answers after 5 s
    auto recs = vv::testing::take_records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, vv::common::Level::Debug);
    EXPECT_EQ(recs[0].text.find("secret-token-88"), std::string::npos);
}

TEST_F(HttpClient, EndSessionOfAStoppingStreamWaitsOnlyAShortGrace) {
    std::stop_source stop;
    stop.request_stop(); // close(): the session must still be ended, without holding close up
    const auto start = std::chrono::steady_clock::now();
    // Even with stop already requested, the DELETE is sent, and the call returns within 1 s.
    vv::webrtc::end_session({server_->url("/session/slow-10"), std::nullopt, {}}, stop.get_token());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 1s); // the slow server answers after 5 s, the plain limit is 2 s
    const std::string log = server_->requests();
    EXPECT_NE(log.find("/session/slow-10"), std::string::npos) << "the DELETE was not sent";
}

TEST_F(HttpClient, StopEndsAWaitingRequestAtOnce) {
    std::stop_source stop;
    // Requests stop 300 ms into the wait on the silent route, so the request must return
    // kNegotiationStopped well before its own 10 s limit.
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = vv::webrtc::post_offer(server_->url("/silent"), std::nullopt, "v=0", stop.get_token());
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), vv::webrtc::kNegotiationStopped);
    EXPECT_LT(took, 2s); // the request alone would wait 10 s
}

TEST_F(HttpClient, TokenWithLineBreakIsRefusedWithoutShowingIt) {
    // A CR LF inside the token would start a new header line. The request is refused, and the
    // error names the header but never contains the value.
    auto r =
        vv::webrtc::post_offer(server_->url("/created"), std::string("abc\r\nX-Evil: 1"), "", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("X-Evil"), std::string::npos);
    EXPECT_EQ(r.error(), "invalid header value for Authorization");
}

} // namespace
