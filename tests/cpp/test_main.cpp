// SPDX-License-Identifier: MIT
// GoogleTest entry: initialises GStreamer once and records log lines for assertions.
#include "log_recorder.hpp"

#include <gst/gst.h>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    gst_init(nullptr, nullptr);
    vv::testing::install_log_recorder();
    ::testing::InitGoogleTest(&argc, argv);
    int rc = RUN_ALL_TESTS();
    gst_deinit();
    return rc;
}
