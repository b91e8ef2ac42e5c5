// SPDX-License-Identifier: MIT
// The WIDTHxHEIGHT parser: accepted forms, refused forms and the exact messages, which quote
// the input as given (before trimming).
#include "args/resolution.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vv::args {
namespace {

struct Accepted {
    std::string input;
    std::uint32_t width, height;
};

TEST(ParseResolution, ReturnsWidthAndHeight_ForAcceptedForms) {
    const Accepted cases[] = {
        {"1280x720", 1280, 720},
        {"640X480", 640, 480},
        {"  640X480  ", 640, 480},
        {"\t1280x720\r\n", 1280, 720},
        {"\u30001280x720\u3000", 1280, 720},               // ideographic space
        {"\u00a01280x720\u00a0", 1280, 720},               // no-break space
        {"\u2028\u0085\u16801x1\u202f\u205f\u2009", 1, 1}, // more Unicode White_Space
        {"+1920x+1080", 1920, 1080},
        {"0001280x0720", 1280, 720},
        {"4294967295x4294967295", 4294967295u, 4294967295u},
        {"1x1", 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_resolution(c.input);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(r->width, c.width);
        EXPECT_EQ(r->height, c.height);
    }
}

struct Refused {
    std::string input;
    enum { Format, Width, Height, Positive } kind;
};

std::string expected_message(const Refused& c) {
    const std::string q = "'" + c.input + "'";
    switch (c.kind) {
    case Refused::Format:
        return "Invalid resolution " + q + ". Expected format WIDTHxHEIGHT (e.g., 1280x720).";
    case Refused::Width: return "Invalid width in resolution " + q;
    case Refused::Height: return "Invalid height in resolution " + q;
    case Refused::Positive:
        return "Invalid resolution " + q + ". Width and height must be positive.";
    }
    return {};
}

TEST(ParseResolution, ReturnsExactMessage_ForRefusedForms) {
    const Refused cases[] = {
        {"1280\u00d7720", Refused::Format}, // multiplication sign
        {"", Refused::Format},
        {"   ", Refused::Format},
        {"1280", Refused::Format},
        {"1280*720", Refused::Format},
        {"x720", Refused::Width},
        {"+x720", Refused::Width},
        {"++1280x720", Refused::Width},
        {"-1280x720", Refused::Width},
        {"1280 x 720", Refused::Width},
        {"12a0x720", Refused::Width},
        {"\u200b1280x720", Refused::Width},   // zero-width space is not white space
        {"\uff11\uff12x720", Refused::Width}, // full-width digits
        {"4294967296x720", Refused::Width},
        {"99999999999999999999999x720", Refused::Width},
        {"\u00a0x720", Refused::Width},
        // Overlong forms of a space, a tab and U+3000 are no white space.
        {"\xC0\xA0 1280x720", Refused::Width},
        {"\xE0\x80\x89 1280x720", Refused::Width},
        {"\xF0\x83\x80\x80 1280x720", Refused::Width},
        {"1280x720\xC0\xA0", Refused::Height},
        {"2X3x4", Refused::Width}, // a lower-case x wins, leaving "2X3" as the width
        {"1280x", Refused::Height},
        {" 1280x", Refused::Height},
        {"1280x+", Refused::Height},
        {"1280x720x5", Refused::Height},
        {"1280x7 20", Refused::Height},
        {"1280x-720", Refused::Height},
        {"1280x4294967296", Refused::Height},
        {"1280X720X", Refused::Height},
        {"0x720", Refused::Positive},
        {"1280x0", Refused::Positive},
        {"+0x+0", Refused::Positive},
        {" 0000x1 ", Refused::Positive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto r = parse_resolution(c.input);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), expected_message(c));
    }
}

} // namespace
} // namespace vv::args
