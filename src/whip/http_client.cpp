// SPDX-License-Identifier: MIT
// libcurl requests for WHIP: one easy handle per request, driven through a multi handle in
// short polls so that a stop request ends the transfer within a few tens of milliseconds.
// Runs on the calling thread; curl's callbacks run on it too.
#include "whip/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <curl/curl.h>
#include <memory>
#include <mutex>
#include <utility>

namespace vv::whip {

using common::err;

namespace {

// Each multi poll waits at most this long, so a stop request is noticed about one slice after
// curl's current work returns.
constexpr int kPollSliceMs = 20;
// Hops curl follows before it fails the transfer; delete_resource follows none.
constexpr long kMaxRedirects = 10;

// Guards curl_global_init so that it runs once, however many threads call global_init.
std::once_flag g_curl_once;

// Owning wrappers, so that every early return in perform and resolve releases curl's handles,
// header list and URL object.
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Byte-wise ASCII lower-casing for header names and content types; the unsigned char cast keeps
// std::tolower defined for bytes above 0x7F.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Removes spaces and tabs at the front and also CR and LF at the back, because curl hands over
// each header line with its line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What the header callback learns about the response currently being received; reset at each
// status line, since redirects and interim responses bring several header blocks.
struct Transfer {
    std::string body;
    // Set when on_body refused a chunk, so that perform can name the cap as the cause instead of
    // curl's write error.
    bool too_large = false;
    // Taken from the latest status line; 0 when none was seen.
    long status = 0;
    std::string location;
    std::string charset;
    bool final_headers = false; // a complete header block that curl will not follow further
    // Copied from Request::follow: when redirects are off, a 3xx block is final.
    bool following = true;
};

// Appends the body, refusing more than kMaxBodyBytes.
size_t on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // size * count is the chunk curl delivers. It is checked against the cap before anything is
    // appended, so bytes from earlier chunks stay and a refused chunk adds nothing.
    if (t->body.size() + n > kMaxBodyBytes) {
        t->too_large = true;
        return 0; // makes curl abort the transfer with a write error
    }
    // An allocation failure must not unwind through curl's C frames, so it also becomes a short
    // count that aborts the transfer.
    try {
        t->body.append(data, n);
    } catch (...) {
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        std::string_view line(data, n);
        // A status line opens a new header block: an interim 1xx, each redirect hop, or the final
        // response. All per-response fields are therefore cleared first.
        if (line.rfind("HTTP/", 0) == 0) {
            t->status = 0;
            t->location.clear();
            t->charset.clear();
            t->final_headers = false;
            auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // The three characters after the first space are read as the code, and non-digits
                // are skipped rather than rejected: "HTTP/1.1 201 Created" yields 201.
                auto code = line.substr(sp + 1, 3);
                long v = 0;
                for (char c : code)
                    v = std::isdigit(static_cast<unsigned char>(c)) ? v * 10 + (c - '0') : v;
                t->status = v;
            }
        } else if (trim(line).empty()) {
            // A blank line closes the block. A 1xx block is never final. A 3xx with a Location is
            // not final while redirects are followed, because curl goes on to the next hop; 304 is
            // never a redirect. Example: 303 with a Location gives not final during a POST, but
            // final for a DELETE.
            const bool interim = t->status >= 100 && t->status < 200;
            const bool redirect = t->following && t->status >= 300 && t->status < 400 &&
                                  !t->location.empty() && t->status != 304;
            t->final_headers = !interim && !redirect;
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            auto name = lower(trim(line.substr(0, colon)));
            auto value = trim(line.substr(colon + 1));
            // A later Location in the same block replaces an earlier one.
            if (name == "location") {
                t->location = std::string(value);
            } else if (name == "content-type") {
                auto lv = lower(value);
                // The value is lower-cased before the search, so "Charset=UTF-8" matches and is
                // stored as "utf-8". Example: text/plain; charset="ISO-8859-1"; x=y gives
                // iso-8859-1, the spelling decode_body compares against.
                if (auto pos = lv.find("charset="); pos != std::string::npos) {
                    auto cs = std::string_view(lv).substr(pos + 8);
                    cs = cs.substr(0, cs.find(';'));
                    if (!cs.empty() && cs.front() == '"') cs.remove_prefix(1);
                    if (!cs.empty() && cs.back() == '"') cs.remove_suffix(1);
                    t->charset = std::string(trim(cs));
                }
            }
        }
    } catch (...) {
        // A short count makes curl abort the transfer.
        return 0;
    }
    return n;
}

// Replaces every invalid UTF-8 sequence with U+FFFD, so that any body becomes text.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        // Sequence length comes from the lead byte: 0xxxxxxx gives 1, 110xxxxx gives 2, 1110xxxx
        // gives 3, 11110xxx gives 4. Continuation bytes and 0xF8–0xFF used as a lead give 0 and
        // are replaced.
        size_t len = c < 0x80           ? 1
                     : (c >> 5) == 0x6  ? 2
                     : (c >> 4) == 0xE  ? 3
                     : (c >> 3) == 0x1E ? 4
                                        : 0;
        // A sequence that the end of input cuts off, or that holds a byte other than a
        // continuation byte, fails. Only its lead byte is replaced, and the scan resumes at the
        // next byte, so valid text after it survives.
        bool ok = len > 0 && i + len <= in.size();
        for (size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        // Leads C0 and C1 could only encode overlong forms of ASCII.
        if (ok && len == 2) ok = c >= 0xC2;
        if (ok && len == 3) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            // E0 followed by a byte below A0 is an overlong three-byte form; ED followed by A0 or
            // above encodes UTF-16 surrogates, which are not valid scalar values.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            // F0 followed by a byte below 90 is overlong; F4 followed by 90 or above, and any lead
            // above F4, would go beyond U+10FFFF.
            ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// The body as text in its declared character set (UTF-8 when none is declared).
std::string decode_body(const std::string& raw, const std::string& charset) {
    // Latin-1 bytes equal their code points, so each byte from 0x80 up becomes two UTF-8 bytes:
    // 0xE9 gives 0xC3 0xA9. Any other declared charset, and no charset at all, is handled as
    // UTF-8.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" ||
        charset == "iso8859-1") {
        std::string out;
        for (unsigned char c : raw) {
            if (c < 0x80) {
                out.push_back(static_cast<char>(c));
            } else {
                out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        return out;
    }
    return valid_utf8(raw);
}

// A header value may not carry control characters: they would split the request.
bool valid_header_value(std::string_view v) {
    return std::none_of(v.begin(), v.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        // Tab is allowed as ordinary whitespace. CR, LF, the other controls and DEL are refused,
        // so a token cannot add header lines of its own.
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

// Setting a relative URL on a handle that already holds base resolves it by RFC 3986 rules, while
// an absolute one replaces base. Empty, unparsable or null-handle cases give an empty string.
std::string resolve(const char* base, const std::string& location) {
    if (location.empty()) return {};
    Url url(curl_url());
    if (!url) return {};
    if (base && curl_url_set(url.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return {};
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
    char* out = nullptr;
    // The string curl returns must be released with curl_free, so it is copied into a std::string
    // first.
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return {};
    std::string resolved(out);
    curl_free(out);
    return resolved;
}

// The defaults describe the offer POST; delete_resource overrides the method, the timeout and
// redirect following. body and content_type are borrowed and must outlive perform.
struct Request {
    const char* method = "POST";
    const std::string* body = nullptr;
    const char* content_type = nullptr;
    std::chrono::milliseconds timeout{kPostTimeout};
    bool follow = true;
};

// Runs one request to completion, failure, or stop.
common::Result<HttpReply, std::string> perform(const std::string& url,
                                               const std::optional<std::string>& token,
                                               const Request& req, std::stop_token stop) {
    // Makes sure curl's global set-up has run even when perform is the process's first use of
    // curl.
    global_init();
    if (token && !valid_header_value(*token))
        return err(std::string("invalid header value for Authorization"));
    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi)
        return err(std::string("failed to create the asynchronous runtime: could not create a "
                               "curl handle"));
    CURL* e = easy.get();
    Transfer t;
    t.following = req.follow;
    std::array<char, CURL_ERROR_SIZE> errbuf{};

    Slist headers;
    // curl_slist_append returns the list head, or null on failure, in which case the old list is
    // left intact and still owned by headers.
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
    if (token) headers_ok &= add_header("Authorization: Bearer " + *token);
    headers_ok &= add_header("Expect:"); // no 100-continue round trip
    if (!headers_ok) return err(std::string("out of memory building the request headers"));

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps curl from using signals for its timeouts, since requests run on worker
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    // Peer and host-name verification stay on, and the redirect protocol list keeps a hop from
    // leaving http or https.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    if (req.body) {
        // POSTFIELDS does not copy the data, so req.body must stay alive until the transfer ends;
        // the explicit size avoids relying on a terminating NUL.
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->c_str());
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    }
    if (std::string_view(req.method) != "POST")
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method);

    if (curl_multi_add_handle(multi.get(), e) != CURLM_OK)
        return err(std::string("failed to create the asynchronous runtime: curl_multi_add_handle"));
    CURLcode result = CURLE_OK;
    bool stopped = false;
    // Drives the transfer in slices: perform does the work that is ready, poll waits up to
    // kPollSliceMs for socket activity, and the stop token is checked in between. A multi-level
    // error detaches the handle and returns curl's message.
    for (;;) {
        int running = 0;
        if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
            curl_multi_remove_handle(multi.get(), e);
            return err(std::string(curl_multi_strerror(mc)));
        }
        if (running == 0) break;
        if (stop.stop_requested()) {
            stopped = true;
            break;
        }
        curl_multi_poll(multi.get(), nullptr, 0, kPollSliceMs, nullptr);
    }
    // The final result comes from the multi's message queue; after a stop the transfer never
    // finished, so no result is read.
    if (!stopped) {
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    // The easy handle is detached on every path from here on, before either owner cleans up.
    curl_multi_remove_handle(multi.get(), e);
    if (stopped) return err(std::string(kStoppedText));

    std::string client_error;
    // After a complete final header block, a later failure such as the body cap still yields a
    // reply with the status, marked with body_read false and carrying the error text.
    if (result != CURLE_OK) {
        // The cause is chosen in this order: the body cap, then curl's detailed error buffer, then
        // the generic text for the code.
        client_error = t.too_large ? std::string("response body larger than 1 MiB")
                       : errbuf[0] ? std::string(errbuf.data())
                                   : std::string(curl_easy_strerror(result));
        // A failure before a final response arrived is a transport failure.
        if (!t.final_headers || t.status == 0) return err(std::move(client_error));
    }
    HttpReply reply;
    reply.status = t.status;
    if (result != CURLE_OK) {
        reply.body_read = false;
        reply.transfer_error = std::move(client_error);
    } else {
        reply.body = decode_body(t.body, t.charset);
    }
    // Location is resolved against the URL of the last hop, so after a redirect a relative
    // Location refers to the server that actually answered. Without an effective URL the request
    // URL is used.
    char* effective = nullptr;
    curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective);
    reply.session_url = resolve(effective ? effective : url.c_str(), t.location);
    return reply;
}

} // namespace

void global_init() {
    std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The offer is borrowed by Request; as a parameter it lives through the whole call.
common::Result<HttpReply, std::string> post_offer(const std::string& url,
                                                  const std::optional<std::string>& token,
                                                  const std::string& offer, std::stop_token stop) {
    Request req;
    req.body = &offer;
    req.content_type = "application/sdp";
    return perform(url, token, req, std::move(stop));
}

// Sent without following redirects and with a default stop token that can never be triggered, so
// it runs until it is done or kDeleteTimeout ends it. A transport failure or an unread body
// becomes an error; any status, success or not, is returned as is.
common::Result<long, std::string> delete_resource(const std::string& url,
                                                  const std::optional<std::string>& token) {
    Request req;
    req.method = "DELETE";
    req.timeout = kDeleteTimeout;
    req.follow = false;
    auto reply = perform(url, token, req, std::stop_token{});
    if (!reply) return err(std::move(reply).error());
    if (!reply->body_read) return err(reply->transfer_error);
    return reply->status;
}

// Linear scan of the known codes, formatted with three digits: 201 gives "201 Created" and 999
// gives "999 <unknown status code>".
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
    // %03ld pads short values, so 7 becomes "007"; the 8-byte buffer cuts off anything longer than
    // seven characters.
    std::snprintf(code, sizeof code, "%03ld", status);
    return std::string(code) + " " + phrase;
}

// Example: 403 with the body "no" gives "WHIP server rejected offer: 403 Forbidden", then the
// separator, then "no".
std::string rejection_message(long status, std::string_view body) {
    return "WHIP server rejected offer: " + status_text(status) + " \xE2\x80\x94 " +
           std::string(body);
}

} // namespace vv::whip
