// SPDX-License-Identifier: MIT
// libcurl requests for WHIP: one easy handle per request, driven through a multi handle in
// short polls so that a stop request ends the transfer within a few tens of milliseconds.
// Runs on the calling thread; curl's callbacks run on it too.
#include "webrtc/http_client.hpp"

#include "webrtc/body_limit.hpp"
#include "webrtc/http_reply.hpp"
#include "webrtc/url.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <utility>

namespace vv::webrtc {

using common::err;

namespace {

constexpr int kPollSliceMs = 20;
constexpr long kMaxRedirects = 10;

std::once_flag g_curl_once;

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

} // namespace

class HttpConnections {
  public:
    std::mutex mutex; // guards: multi, connect_time (one request at a time)
    Multi multi{curl_multi_init()};
    // How long the POST's connection took to come up (TCP and TLS): the measure for the time a
    // new connection may take.
    std::chrono::milliseconds connect_time{0};
};

namespace {

// The reply as the callbacks see it arrive.
struct Transfer {
    explicit Transfer(bool following) : headers(following) {}
    std::string body;
    bool too_large = false;
    ReplyHeaders headers;
};

// Appends the body, refusing more than kMaxBodyBytes.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        if (!append_within(t->body, std::string_view(data, n), kMaxBodyBytes)) {
            t->too_large = true;
            return 0; // makes curl abort the transfer with a write error
        }
    } catch (...) {
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    const size_t n = size * count;
    try {
        static_cast<Transfer*>(user)->headers.feed(std::string_view(data, n));
    } catch (...) {
        return 0;
    }
    return n;
}

// A header value may not carry control characters: they would split the request.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

struct Request {
    const char* method = "POST";
    const std::string* body = nullptr;
    const char* content_type = nullptr;
    const std::string* if_match = nullptr; // an entity tag the resource must still have
    std::chrono::milliseconds timeout{kPostTimeout};
    bool follow = true;
    // How long a request may still run once a stop is requested; zero aborts it at once.
    std::chrono::milliseconds stop_grace{0};
    // A bound for setting up a new connection; none: the total timeout alone.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Where given, the connections to use (and keep) instead of the request's own.
    HttpConnections* connections = nullptr;
    // Set when the request failed because no connection came up.
    bool* connect_failed = nullptr;
};

// Runs one request to completion, failure, or stop.
common::Result<HttpReply, std::string> perform(const std::string& url,
                                               const std::optional<std::string>& token,
                                               const Request& req, std::stop_token stop) {
    global_init();
    if (token && !valid_header_value(*token))
        return err(std::string("invalid header value for Authorization"));
    if (req.if_match && !valid_header_value(*req.if_match))
        return err(std::string("invalid header value for If-Match"));
    Easy easy(curl_easy_init());
    std::unique_lock<std::mutex> pool_lock;
    Multi own_multi;
    if (req.connections)
        pool_lock = std::unique_lock<std::mutex>(req.connections->mutex);
    else
        own_multi.reset(curl_multi_init());
    CURLM* const m = req.connections ? req.connections->multi.get() : own_multi.get();
    if (!easy || !m)
        return err(std::string("failed to create the asynchronous runtime: could not create a "
                               "curl handle"));
    CURL* e = easy.get();
    Transfer t(req.follow);
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    Slist headers;
    auto add_header = [&](const std::string& h) {
        if (curl_slist* l = curl_slist_append(headers.get(), h.c_str())) {
            (void)headers.release(); // the list grows in place; `l` is its head
            headers.reset(l);
            return true;
        }
        return false;
    };
    bool headers_ok = true;
    if (req.content_type)
        headers_ok &= add_header(std::string("Content-Type: ") + req.content_type);
    // libcurl sends a custom Authorization header only to the host, port and scheme of the first
    // request, never to a redirect's target on another origin.
    if (token) headers_ok &= add_header("Authorization: Bearer " + *token);
    if (req.if_match) headers_ok &= add_header("If-Match: " + *req.if_match);
    headers_ok &= add_header("Expect:"); // no 100-continue round trip
    if (!headers_ok) return err(std::string("out of memory building the request headers"));

    // A request to an https endpoint is never redirected to plain http.
    const auto origin = origin_of(url);
    const char* redirect_protocols = origin && origin->scheme == "https" ? "https" : "http,https";

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    if (req.connect_timeout)
        curl_easy_setopt(
            e, CURLOPT_CONNECTTIMEOUT_MS,
            static_cast<long>(std::max<std::int64_t>(1, req.connect_timeout->count())));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, redirect_protocols);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (req.body) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (std::string_view(req.method) != "POST")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method);

    if (curl_multi_add_handle(m, e) != CURLM_OK)
        return err(std::string("failed to create the asynchronous runtime: curl_multi_add_handle"));
    CURLcode result = CURLE_OK;
    bool stopped = false;
    std::optional<std::chrono::steady_clock::time_point> stop_deadline;
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(m, &running); mc != CURLM_OK) {
            curl_multi_remove_handle(m, e);
            return err(std::string(curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        if (stop.stop_requested()) {
            const auto now = std::chrono::steady_clock::now();
            if (!stop_deadline) stop_deadline = now + req.stop_grace;
            if (now >= *stop_deadline) {
                stopped = true;
                break;
            }
        }
        curl_multi_poll(m, nullptr, 0, kPollSliceMs, nullptr);
    }
    if (!stopped) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    curl_multi_remove_handle(m, e);
    if (stopped) return err(std::string(kStoppedText));

    if (req.connections) {
        curl_off_t connect_us = 0;
        curl_off_t tls_us = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
        curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls_us);
        if (const auto us = std::max(connect_us, tls_us); us > 0)
            req.connections->connect_time = std::chrono::milliseconds(us / 1000);
    }
    if (req.connect_failed) {
        // Timed out before any connection was up; a refused one is not tried again.
        curl_off_t connect_us = 0;
        curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &connect_us);
        *req.connect_failed = result == CURLE_OPERATION_TIMEDOUT && connect_us == 0;
    }
    std::string client_error;
    if (result != CURLE_OK) {
        client_error = t.too_large ? std::string("response body larger than 1 MiB")
                       : errbuf[0] ? std::string(errbuf.data())
                                   : std::string(curl_easy_strerror(result));
        // A failure before a final response arrived is a transport failure.
        if (!t.headers.final() || t.headers.status() == 0) return err(std::move(client_error));
    }
    HttpReply reply;
    reply.status = t.headers.status();
    reply.links = t.headers.links();
    reply.etag = t.headers.etag();
    reply.accepts_trickle = t.headers.accepts_trickle();
    if (result != CURLE_OK) {
        reply.body_read = false;
        reply.transfer_error = std::move(client_error);
    } else {
        reply.body = decode_body(t.body, t.headers.charset());
    }
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    reply.session_url = resolve_location(effective ? effective : url, t.headers.location());
    return reply;
}

} // namespace

void global_init() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

common::Result<HttpReply, std::string> post_offer(const std::string& url,
                                                  const std::optional<std::string>& token,
                                                  const std::string& offer, std::stop_token stop) {
    auto connections = std::make_shared<HttpConnections>();
    Request req;
    req.body = &offer;
    req.content_type = "application/sdp";
    req.connections = connections->multi ? connections.get() : nullptr;
    auto reply = perform(url, token, req, std::move(stop));
    if (reply && req.connections) reply->connections = std::move(connections);
    return reply;
}

common::Result<long, std::string> delete_resource(const std::string& url,
                                                  const std::optional<std::string>& token,
                                                  std::stop_token stop,
                                                  const SharedConnections& connections) {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    // A new connection gets twice what the POST's took (at least 250 ms) before it is tried
    // again: a lost SYN would otherwise wait out TCP's one-second retransmission.
    constexpr milliseconds kLeastConnectWait{250};
    milliseconds connect_wait = kLeastConnectWait;
    if (connections) {
        std::lock_guard lock(connections->mutex);
        connect_wait = std::max(kLeastConnectWait, 2 * connections->connect_time);
    }
    const auto start = Clock::now();
    std::optional<Clock::time_point> stopped_at;
    for (;;) {
        const auto now = Clock::now();
        if (!stopped_at && stop.stop_requested()) stopped_at = now;
        auto deadline = start + kDeleteTimeout;
        if (stopped_at) deadline = std::min(deadline, *stopped_at + kDeleteStopGrace);
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - now);
        if (left <= milliseconds(0)) return err(std::string("DELETE timed out"));
        Request req;
        req.method = "DELETE";
        req.timeout = left;
        req.follow = false;
        req.stop_grace = left;
        req.connect_timeout = std::min(connect_wait, left);
        req.connections = connections.get();
        bool connect_failed = false;
        req.connect_failed = &connect_failed;
        auto reply = perform(url, token, req, stop);
        if (!reply && connect_failed) continue; // a new connection, a new SYN
        if (!reply) return err(std::move(reply).error());
        if (!reply->body_read) return err(reply->transfer_error);
        return reply->status;
    }
}

common::Result<HttpReply, std::string>
patch_resource(const std::string& url, const std::optional<std::string>& token,
               const std::string& etag, const std::string& fragment, std::stop_token stop,
               const SharedConnections& connections) {
    Request req;
    req.method = "PATCH";
    req.body = &fragment;
    req.content_type = "application/trickle-ice-sdpfrag";
    req.if_match = etag.empty() ? nullptr : &etag;
    req.timeout = kPatchTimeout;
    req.follow = false;
    req.connections = connections.get();
    return perform(url, token, req, std::move(stop));
}

std::string status_text(long status) {
    struct Phrase {
        long code;
        const char* text;
    };
    static constexpr Phrase kPhrases[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    const char* phrase = "<unknown status code>";
    for (const auto& p : kPhrases)
        if (p.code == status) phrase = p.text;
    char code[8];
    std::snprintf(code, sizeof code, "%03ld", status);
    return std::string(code) + " " + phrase;
}

std::string rejection_message(long status, std::string_view body) {
    std::string shown(body);
    if (body.size() > kRejectionBodyShown) {
        std::size_t cut = kRejectionBodyShown;
        // Back to the start of a character: UTF-8 continuation bytes are 10xxxxxx.
        while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
        shown = std::string(body.substr(0, cut)) + "\xE2\x80\xA6 (" + std::to_string(body.size()) +
                " bytes)";
    }
    return "WHIP server rejected offer: " + status_text(status) + " \xE2\x80\x94 " + shown;
}

} // namespace vv::webrtc
