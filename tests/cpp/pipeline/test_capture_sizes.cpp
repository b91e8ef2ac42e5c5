// SPDX-License-Identifier: MIT
// Sizes past the largest gint in the raw application source and the camera's size filter
// saturate instead of turning into negative caps fields. (A camera size past what videoscale
// takes, 32767, then fails to link like any other too-large size.)
#include "pipeline/element.hpp"
#include "pipeline/source/app.hpp"
#include "pipeline/source/capture.hpp"
#include "source_test_util.hpp"

#include <gtest/gtest.h>
#include <string>

namespace vv::pipeline {
namespace {

std::string size_caps(const char* head, gint w, gint h) {
    return std::string(head) + "width=(int)" + std::to_string(w) + ", height=(int)" +
           std::to_string(h);
}

TEST(CaptureSizes, SizesSaturateAtTheLargestGint) {
    struct Case {
        std::uint32_t width, height;
        gint expected_width, expected_height;
    } cases[] = {
        {640, 480, 640, 480},
        {2147483647u, 1, G_MAXINT, 1},
        {2147483648u, 2, G_MAXINT, 2},
        {3, 4294967295u, 3, G_MAXINT},
        {4294967295u, 2147483648u, G_MAXINT, G_MAXINT},
    };
    for (const auto& c : cases) {
        auto app = build_app_src_bin({c.width, c.height, "RGB", true});
        ASSERT_TRUE(app) << app.error();
        auto appsrc = Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(app->get()), "appsrc"));
        ASSERT_TRUE(appsrc);
        EXPECT_EQ(
            testing::get_caps_prop(appsrc.get(), "caps"),
            size_caps("video/x-raw, format=(string)RGB, ", c.expected_width, c.expected_height) +
                ", framerate=(fraction)0/1");

        auto camera = camera_size_caps({c.width, c.height});
        common::GCharPtr camera_text(gst_caps_to_string(camera.get()));
        EXPECT_EQ(camera_text.get(),
                  size_caps("video/x-raw, ", c.expected_width, c.expected_height));
    }
}

} // namespace
} // namespace vv::pipeline
