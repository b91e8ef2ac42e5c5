// SPDX-License-Identifier: MIT
// Camera and screen capture where the platform's own elements of the API are absent: the device
// monitor's choice on fake device lists, the no-device error, the X11 screen's display name and
// an unreachable display.
#include "pipeline/element.hpp"
#include "pipeline/source/capture.hpp"
#include "source_test_util.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

// A device that makes an element of the factory stored on it ("" makes none).
namespace {

GstElement* fake_device_create_element(GstDevice* device, const gchar* name) {
    auto* factory = static_cast<const char*>(g_object_get_data(G_OBJECT(device), "factory"));
    if (!factory || !*factory) return nullptr;
    return gst_element_factory_make(factory, name);
}

void fake_device_class_init(gpointer klass, gpointer) {
    static_cast<GstDeviceClass*>(klass)->create_element = fake_device_create_element;
}

GType fake_device_get_type() {
    static const GType type = g_type_register_static_simple(
        GST_TYPE_DEVICE, "VvTestFakeDevice", sizeof(GstDeviceClass), fake_device_class_init,
        sizeof(GstDevice), nullptr, GTypeFlags{});
    return type;
}

} // namespace

namespace vv::pipeline {
namespace {

struct FakeDevice {
    const char* name;
    const char* device_class;
    const char* factory;
};

std::vector<Ref<GstDevice>> make_devices(const std::vector<FakeDevice>& list) {
    std::vector<Ref<GstDevice>> out;
    for (const auto& d : list) {
        auto device = Ref<GstDevice>::sink(
            GST_DEVICE(g_object_new(fake_device_get_type(), "display-name", d.name, "device-class",
                                    d.device_class, nullptr)));
        g_object_set_data_full(G_OBJECT(device.get()), "factory", g_strdup(d.factory), g_free);
        out.push_back(std::move(device));
    }
    return out;
}

const FakeDevice kMic{"Mic", "Audio/Source", "audiotestsrc"};
const FakeDevice kCamA{"Cam A", "Video/Source", "videotestsrc"};
const FakeDevice kCamB{"Cam B", "Source/Video", "fakesrc"}; // class words in any order
const FakeDevice kScreenOut{"Out", "Video/Sink", "fakesink"};
const FakeDevice kBroken{"Broken", "Video/Source", ""};

TEST(CaptureDevice, ChoosesTheNthVideoSourceOfTheList) {
    struct Case {
        std::vector<FakeDevice> devices;
        std::uint32_t index;
        std::string factory; // empty: an error is expected
        std::string error;
    } cases[] = {
        {{kCamA}, 0, "videotestsrc", ""},
        {{kMic, kCamA, kScreenOut, kCamB}, 1, "fakesrc", ""},
        {{kMic, kCamA, kCamB}, 0, "videotestsrc", ""},
        {{}, 0, "", "No video capture device at index 0 (0 video capture devices found)"},
        {{kMic, kScreenOut},
         0,
         "",
         "No video capture device at index 0 (0 video capture devices found)"},
        {{kCamA, kMic}, 1, "", "No video capture device at index 1 (1 video capture device found)"},
        {{kCamA, kCamB},
         4294967295u,
         "",
         "No video capture device at index 4294967295 (2 video capture devices found)"},
        {{kBroken, kCamA}, 0, "", "Failed to create element for video capture device 'Broken'"},
    };
    for (const auto& c : cases) {
        auto devices = make_devices(c.devices);
        std::vector<GstDevice*> borrowed;
        for (auto& d : devices) borrowed.push_back(d.get());
        auto element = capture_element_from_devices(borrowed, c.index);
        if (c.factory.empty()) {
            ASSERT_FALSE(element) << c.error;
            EXPECT_EQ(element.error(), c.error);
        } else {
            ASSERT_TRUE(element) << element.error();
            EXPECT_EQ(testing::factory_of(element->get()), c.factory);
            EXPECT_FALSE(g_object_is_floating(element->get()));
        }
    }
}

TEST(CaptureDevice, CameraChainRunsOnTheDevicesElement) {
    auto devices = make_devices({kCamA});
    auto element = capture_element_from_devices({devices[0].get()}, 0);
    ASSERT_TRUE(element) << element.error();
    auto bin = build_camera_chain_bin(std::move(*element), args::Resolution{320, 240});
    ASSERT_TRUE(bin) << bin.error();
    EXPECT_EQ(element_name(bin->get()), "src_bin");
    EXPECT_EQ(testing::chain_factories(bin->get()),
              (std::vector<std::string>{"videotestsrc", "videoscale", "capsfilter", "queue"}));
}

// Without the Media Foundation element, the camera is the device monitor's; this machine's
// count is whatever the monitor lists, and an index past it names both.
TEST(CaptureDevice, CameraPastTheLastDeviceNamesIndexAndCount) {
    if (Ref<GstElementFactory>::adopt(gst_element_factory_find("mfvideosrc")))
        GTEST_SKIP() << "mfvideosrc exists here";
    const auto count = list_video_capture_devices().size();
    const auto index = static_cast<std::uint32_t>(count) + 2;
    auto bin = build_camera_src_bin({index, args::Resolution{640, 480}});
    ASSERT_FALSE(bin);
    EXPECT_EQ(bin.error(), "No video capture device at index " + std::to_string(index) + " (" +
                               std::to_string(count) + " video capture device" +
                               (count == 1 ? "" : "s") + " found)");
}

TEST(CaptureDevice, XScreenDisplayName) {
    struct Case {
        const char* display;
        std::uint32_t screen;
        const char* expected;
    } cases[] = {
        {":99", 0, ":99.0"},
        {":0.0", 2, ":0.2"},
        {"host:10.1", 3, "host:10.3"},
        {"unix/:5", 1, "unix/:5.1"},
        {"", 0, ""},
        {"nocolon", 0, ""},
        {":", 0, ""},
        {":.1", 0, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(x_screen_display_name(c.display, c.screen), c.expected) << c.display;
}

// Restores DISPLAY on scope exit.
class DisplayEnv {
  public:
    DisplayEnv() {
        if (const char* d = std::getenv("DISPLAY")) saved_ = d;
    }
    DisplayEnv(const DisplayEnv&) = delete;
    DisplayEnv& operator=(const DisplayEnv&) = delete;
    ~DisplayEnv() {
        if (saved_)
            setenv("DISPLAY", saved_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }

  private:
    std::optional<std::string> saved_;
};

TEST(CaptureDevice, ScreenCaptureWithoutAReachableDisplayIsABuildError) {
    if (Ref<GstElementFactory>::adopt(gst_element_factory_find("d3d11screencapturesrc")))
        GTEST_SKIP() << "d3d11screencapturesrc exists here";
    DisplayEnv restore;
    unsetenv("DISPLAY");
    auto unset = build_display_src_bin({0});
    ASSERT_FALSE(unset);
    EXPECT_EQ(unset.error(), "No X display for screen capture (DISPLAY is not set)");

    setenv("DISPLAY", ":4321", 1); // no server there
    auto unreachable = build_display_src_bin({1});
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().rfind("Cannot capture screen 1 of X display ':4321': ", 0), 0u)
        << unreachable.error();
}

} // namespace
} // namespace vv::pipeline
