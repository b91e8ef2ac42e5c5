// SPDX-License-Identifier: MIT
// Reply header reading of the WHIP client: header lines as libcurl hands them over, status lines
// of redirects and interim replies included. Input: the header stream; each line (with its
// "\n") is fed in turn, once for a client that follows redirects and once for one that does not.
//
// Properties:
// - an earlier header block leaves nothing behind: the state after the whole stream equals the
//   state after feeding only its last block (from the last status line on);
// - a final reply has a status that ends the exchange: not 0, not 1xx, and not a redirect the
//   client follows (3xx but 304, with a Location);
// - a complete final reply stays as it was: lines after its blank line (libcurl passes chunked
//   trailers to the same callback) change nothing until a new status line starts a new block;
// - Location and charset come without surrounding blanks or a line end, the charset lower case;
// - parse_status_line gives 0, or the three digits after the first space of an "HTTP/" line;
//   and it reads back any three-digit code it is shown;
// - a block appended at the end is read as sent: its status, its Location value (any text
//   without line ends or surrounding blanks) and the charset parameter of its Content-Type.
#include "check.hpp"
#include "webrtc/http_reply.hpp"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using vv::fuzz::printable;
using vv::fuzz::require;
using vv::webrtc::ReplyHeaders;

std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const auto nl = s.find('\n');
        const auto len = nl == std::string_view::npos ? s.size() : nl + 1;
        out.push_back(s.substr(0, len));
        s.remove_prefix(len);
    }
    return out;
}

// Blanks around a field value (SP, HT) and the line end after it are not part of it.
bool starts_blank_or_ends_blank(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !s.empty() &&
           (blank(s.front()) || blank(s.back()) || s.back() == '\r' || s.back() == '\n');
}

struct State {
    long status;
    std::string location, charset;
    bool final;
    bool operator==(const State&) const = default;
};

State state_of(const ReplyHeaders& h) { return {h.status(), h.location(), h.charset(), h.final()}; }

std::string describe(const State& s) {
    return "status " + std::to_string(s.status) + " location '" + printable(s.location) +
           "' charset '" + printable(s.charset) + "' final " + (s.final ? "yes" : "no");
}

void check_final(const State& s, bool following) {
    if (!s.final) return;
    const bool interim = s.status >= 100 && s.status < 200;
    const bool followed =
        following && s.status >= 300 && s.status < 400 && s.status != 304 && !s.location.empty();
    require(s.status != 0 && !interim && !followed, "a final reply ends the exchange", describe(s));
}

void check_stream(const std::vector<std::string_view>& lines, bool following) {
    ReplyHeaders all(following);
    std::size_t last_block = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const State before = state_of(all);
        all.feed(lines[i]);
        const bool status_line = lines[i].rfind("HTTP/", 0) == 0;
        if (status_line) last_block = i;
        // What follows a complete final block (chunked trailers, say) is not part of it.
        if (before.final && !status_line)
            require(state_of(all) == before, "a complete final reply stays as it was",
                    describe(before) + " became " + describe(state_of(all)) + " after '" +
                        printable(lines[i]) + "'");
        check_final(state_of(all), following);
    }
    const State got = state_of(all);
    if (last_block == lines.size()) {
        require(got.status == 0 && !got.final, "no status line, no status and nothing final",
                describe(got));
    } else {
        ReplyHeaders last(following);
        for (std::size_t i = last_block; i < lines.size(); ++i) last.feed(lines[i]);
        require(got == state_of(last), "an earlier block leaves nothing behind",
                describe(got) + " vs " + describe(state_of(last)));
    }
    require(!starts_blank_or_ends_blank(got.location), "Location without surrounding blanks",
            describe(got));
    require(!starts_blank_or_ends_blank(got.charset), "charset without surrounding blanks",
            describe(got));
    for (char c : got.charset)
        require(!std::isupper(static_cast<unsigned char>(c)), "charset in lower case",
                describe(got));
}

// A Location value as a server could send it: no line ends, no blanks at either end.
std::string location_value(std::string_view s) {
    std::string v;
    for (char c : s)
        if (c != '\r' && c != '\n' && c != '\0') v.push_back(c);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    return v;
}

// A charset token: letters, digits and the few marks charset names use.
std::string charset_token(std::string_view s) {
    std::string v;
    for (char c : s)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' ||
            c == ':')
            v.push_back(c);
    return v;
}

std::string ascii_lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vv::fuzz::as_text(data, size);
    const auto lines = lines_of(input);
    for (bool following : {true, false}) check_stream(lines, following);

    for (auto line : lines) {
        const long code = vv::webrtc::parse_status_line(line);
        if (code == 0) continue;
        const auto sp = line.find(' ');
        require(line.rfind("HTTP/", 0) == 0 && sp != std::string_view::npos &&
                    line.substr(sp + 1, 3) == std::to_string(1000 + code).substr(1),
                "a status is the three digits after the first space", printable(line));
    }
    const long code = size >= 2 ? (data[0] << 8 | data[1]) % 1000 : 0;
    const std::string digits = std::to_string(1000 + code).substr(1);
    require(vv::webrtc::parse_status_line("HTTP/1.1 " + digits + " Whatever") == code,
            "any three-digit code reads back", digits);

    // The input's first two lines become the Location and the charset of one more block.
    const auto location = location_value(lines.empty() ? "" : lines[0]);
    const auto charset = charset_token(lines.size() < 2 ? "" : lines[1]);
    for (bool following : {true, false}) {
        ReplyHeaders h(following);
        for (auto line : lines) h.feed(line);
        h.feed("HTTP/1.1 " + digits + " Whatever\r\n");
        h.feed("Location: " + location + "\r\n");
        h.feed("Content-Type: application/sdp; charset=\"" + charset + "\"\r\n");
        h.feed("\r\n");
        require(h.status() == code && h.location() == location &&
                    h.charset() == ascii_lower(charset),
                "an appended block reads as sent",
                describe(state_of(h)) + " sent location '" + printable(location) + "' charset '" +
                    charset + "'");
    }
    return 0;
}
