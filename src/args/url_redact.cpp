// SPDX-License-Identifier: MIT
// Credential redaction in URLs. Pure; any thread.
#include "args/url_redact.hpp"

namespace vv::args {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

// "a=1&b&c=3" with every value redacted: "a=[redacted]&b&c=[redacted]". A parameter without
// '=' may itself be a secret (a bare token): it is redacted whole.
std::string redact_query(std::string_view query) {
    std::string out;
    while (true) {
        const auto amp = query.find('&');
        const auto param = query.substr(0, amp);
        const auto eq = param.find('=');
        if (!param.empty() && eq == std::string_view::npos)
            out += kRedacted;
        else if (!param.empty())
            out.append(param.substr(0, eq + 1)).append(kRedacted);
        if (amp == std::string_view::npos) break;
        out += '&';
        query.remove_prefix(amp + 1);
    }
    return out;
}

} // namespace

std::string redact_url(std::string_view url) {
    std::string out;
    // The authority follows "scheme://" and ends at the first '/', '?' or '#'.
    std::size_t authority = 0;
    if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos)
        authority = scheme_end + 3;
    const auto authority_end = url.find_first_of("/?#", authority);
    const auto host_part =
        url.substr(authority, authority_end == std::string_view::npos ? std::string_view::npos
                                                                      : authority_end - authority);
    out.append(url.substr(0, authority));
    if (const auto at = host_part.rfind('@'); at != std::string_view::npos && authority > 0) {
        out.append(kRedacted).append(host_part.substr(at));
    } else {
        out.append(host_part);
    }
    if (authority_end == std::string_view::npos) return out;
    auto rest = url.substr(authority_end);
    const auto hash = rest.find('#');
    const auto fragment = hash == std::string_view::npos ? std::string_view() : rest.substr(hash);
    rest = rest.substr(0, hash);
    const auto question = rest.find('?');
    out.append(rest.substr(0, question));
    if (question != std::string_view::npos)
        out.append("?").append(redact_query(rest.substr(question + 1)));
    out.append(fragment);
    return out;
}

} // namespace vv::args
