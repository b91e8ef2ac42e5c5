// SPDX-License-Identifier: MIT
// Location resolution and origin comparison through libcurl's URL API. Any thread.
#include "webrtc/url.hpp"

#include "common/ascii.hpp"

#include <charconv>
#include <curl/curl.h>
#include <memory>

namespace vv::webrtc {

namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    CurlText out;
    if (curl_url_get(url, which, &out.text, flags) != CURLUE_OK || !out.text) return std::nullopt;
    return std::string(out.text);
}

bool web_scheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

// Only absolute http(s) URLs: anything else has no origin we could trust with a token.
Url parse(const std::string& text) {
    Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return {};
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme || !web_scheme(common::ascii_lower(*scheme))) return {};
    return url;
}

} // namespace

std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.empty()) return {};
    Url url = parse(base);
    if (!url) return {};
    // Setting a URL on a handle that holds one resolves it as a reference against it.
    if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return {};
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme || !web_scheme(common::ascii_lower(*scheme))) return {};
    return part(url.get(), CURLUPART_URL).value_or(std::string());
}

std::optional<Origin> origin_of(const std::string& text) {
    Url url = parse(text);
    if (!url) return std::nullopt;
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    auto host = part(url.get(), CURLUPART_HOST);
    auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port) return std::nullopt;
    unsigned number = 0;
    const char* end = port->data() + port->size();
    if (auto [p, ec] = std::from_chars(port->data(), end, number); ec != std::errc{} || p != end)
        return std::nullopt;
    return Origin{common::ascii_lower(*scheme), common::ascii_lower(*host), number};
}

bool same_origin(const std::string& a, const std::string& b) {
    auto oa = origin_of(a);
    auto ob = origin_of(b);
    return oa && ob && *oa == *ob;
}

} // namespace vv::webrtc
