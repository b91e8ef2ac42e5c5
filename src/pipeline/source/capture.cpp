// SPDX-License-Identifier: MIT
// Camera and screen-capture source bins and their elements: the API's own element where the
// platform has it, else the device monitor's camera or an X11 screen. Building thread only; opening
// the X display for the check blocks briefly.
#include "pipeline/source/capture.hpp"

#include "common/log.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/gint_size.hpp"
#include "pipeline/source/leaky_queue.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <cstdlib>
#include <memory>

namespace vv::pipeline {

using common::Level;
using common::Target;

namespace {

// Looks the name up in the plugin registry and drops the returned factory reference at once, since
// only its presence matters.
bool factory_exists(const char* name) {
    return Ref<GstElementFactory>::adopt(gst_element_factory_find(name)).get() != nullptr;
}

// An empty string when the device gives no display name, so the log and error texts below still
// format.
std::string device_name(GstDevice* device) {
    common::GCharPtr name(gst_device_get_display_name(device));
    return name ? name.get() : "";
}

} // namespace

// Counts only devices of the capture class, so `index` is a position among cameras: with a
// microphone first and a camera second, index 0 picks the camera.
common::Result<Ref<GstElement>> capture_element_from_devices(const std::vector<GstDevice*>& devices,
                                                             std::uint32_t index) {
    std::vector<GstDevice*> cameras;
    for (GstDevice* d : devices)
        if (gst_device_has_classes(d, kVideoCaptureClass)) cameras.push_back(d);
    // This also covers an empty list. With no cameras, index 0 yields "No video capture device at
    // index 0 (0 video capture devices found)", and exactly one camera gives the singular
    // "device".
    if (index >= cameras.size())
        return common::err(
            common::format("No video capture device at index {} ({} video capture device{} found)",
                           index, cameras.size(), cameras.size() == 1 ? "" : "s"));
    GstDevice* chosen = cameras[index];
    // The device returns a floating element, which `sink` takes ownership of; a null result
    // becomes the error below.
    auto element = Ref<GstElement>::sink(gst_device_create_element(chosen, nullptr));
    if (!element)
        return common::err(common::format("Failed to create element for video capture device '{}'",
                                          device_name(chosen)));
    VV_LOG(Target::Pipeline, Level::Info, "camera {}: '{}' through {}", index, device_name(chosen),
           element_name(element.get()));
    return element;
}

std::vector<Ref<GstDevice>> list_video_capture_devices() {
    auto monitor = Ref<GstDeviceMonitor>::sink(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), kVideoCaptureClass, nullptr);
    std::vector<Ref<GstDevice>> out;
    // Probing without starting the monitor lists the devices present now and leaves no
    // provider thread running.
    common::ObjectListPtr list(gst_device_monitor_get_devices(monitor.get()));
    // Each device gets its own reference, because the list and the references it holds are
    // released when `list` leaves scope.
    for (GList* l = list.get(); l; l = l->next)
        out.push_back(Ref<GstDevice>::borrow(GST_DEVICE(l->data)));
    return out;
}

// The platform element is chosen whenever its factory is registered, and the device monitor is
// never consulted then. The index is saturated so a value above the largest gint does not become
// negative.
common::Result<Ref<GstElement>> make_camera_element(std::uint32_t device_index) {
    if (factory_exists("mfvideosrc"))
        return make_element("mfvideosrc", nullptr,
                            {{"device-index", static_cast<int>(saturate_gint(device_index))}});
    auto devices = list_video_capture_devices();
    std::vector<GstDevice*> borrowed;
    // The raw pointers stay valid because `devices` holds their references until the call returns.
    for (auto& d : devices) borrowed.push_back(d.get());
    return capture_element_from_devices(borrowed, device_index);
}

// For example, ":0.1" with screen 2 gives ":0.2" and "host:10" gives "host:10.2". Both ":" and
// ":.1" give empty, because no display number follows the colon, and a value with no colon gives
// empty too.
std::string x_screen_display_name(const std::string& display, std::uint32_t screen) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos || colon + 1 == display.size()) return "";
    std::string base = display;
    if (auto dot = base.find('.', colon); dot != std::string::npos) base.resize(dot);
    if (base.size() == colon + 1) return "";
    return base + "." + std::to_string(screen);
}

namespace {

// Takes the element to PAUSED on a private bus, which makes ximagesrc open its display, and
// back to NULL. The error is the element's own message when it fails.
common::Result<void> check_opens(GstElement* element) {
    // The bus is attached only for this check and detached before returning, so the element
    // carries no bus into the bin later.
    auto bus = Ref<GstBus>::adopt(gst_bus_new());
    gst_element_set_bus(element, bus.get());
    const bool ok = gst_element_set_state(element, GST_STATE_PAUSED) != GST_STATE_CHANGE_FAILURE;
    // The element is returned to NULL whether or not PAUSED succeeded, so a display opened by the
    // check is not left open.
    gst_element_set_state(element, GST_STATE_NULL);
    gst_element_set_bus(element, nullptr);
    if (ok) return {};
    // Only the first error message is taken; a failure that posted no error gets the generic text.
    auto msg = Ref<GstMessage>::adopt(gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR));
    if (!msg) return common::err(std::string("the capture element did not start"));
    GError* raw = nullptr;
    gst_message_parse_error(msg.get(), &raw, nullptr);
    common::GErrorPtr error(raw);
    return common::err(std::string(error ? error->message : "unknown error"));
}

} // namespace

// On the X11 path, `monitor_index` is the X screen number appended to the DISPLAY value.
common::Result<Ref<GstElement>> make_screen_capture_element(std::uint32_t monitor_index) {
    if (factory_exists("d3d11screencapturesrc"))
        return make_element("d3d11screencapturesrc", nullptr,
                            {{"monitor-index", static_cast<int>(saturate_gint(monitor_index))},
                             {"show-cursor", true}});
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
        return common::err(std::string("No X display for screen capture (DISPLAY is not set)"));
    const std::string name = x_screen_display_name(display, monitor_index);
    if (name.empty())
        return common::err(common::format(
            "No X display for screen capture (DISPLAY '{}' names no display)", display));
    // Damage-based capture sends only changed areas; a full frame every time is what the
    // stream expects.
    auto src =
        make_element("ximagesrc", nullptr,
                     {{"display-name", Str{name}}, {"use-damage", false}, {"show-pointer", true}});
    // A creation failure is passed through unchanged, and the open check is skipped.
    if (!src) return src.error();
    // The check opens the display now, so a wrong screen or an unreachable display fails while
    // building rather than when streaming starts.
    if (auto opened = check_opens(src->get()); !opened)
        return common::err(common::format("Cannot capture screen {} of X display '{}': {}",
                                          monitor_index, display, opened.error()));
    return src;
}

// Sizes above the gint range are clamped rather than wrapped.
common::Ref<GstCaps> camera_size_caps(const args::Resolution& resolution) {
    return Ref<GstCaps>::adopt(
        gst_caps_new_simple("video/x-raw", "width", G_TYPE_INT, saturate_gint(resolution.width),
                            "height", G_TYPE_INT, saturate_gint(resolution.height), nullptr));
}

common::Result<common::Ref<GstElement>>
build_camera_chain_bin(common::Ref<GstElement> capture,
                       const std::optional<args::Resolution>& resolution) {
    ElementChain chain;
    chain.add(std::move(capture));
    // Without a resolution the camera's own size passes through, and only the queue follows the
    // capture element.
    if (resolution) {
        chain.add("videoscale");
        // Only the size is forced; format and frame rate stay whatever the camera offers.
        auto caps = camera_size_caps(*resolution);
        chain.add("capsfilter", nullptr, {{"caps", caps.get()}});
    }
    GstElement* queue = chain.add(make_leaky_queue());

    auto bin = chain.build(names::kSrcBin, {.src = true});
    // The reference probe goes on the queue, the chain's last element, and only when the bin was
    // built.
    if (bin) add_pts_reference_probe(queue);
    return bin;
}

common::Result<common::Ref<GstElement>> build_camera_src_bin(const args::src::Camera& s) {
    auto src = make_camera_element(s.device_index);
    if (!src) return src.error();
    return build_camera_chain_bin(std::move(*src), s.resolution);
}

common::Result<common::Ref<GstElement>> build_display_src_bin(const args::src::Display& s) {
    ElementChain chain;
    chain.add(make_screen_capture_element(s.monitor_index));
    // Converts the captured frames with two worker threads before the leaky queue keeps only the
    // newest.
    chain.add("videoconvert", nullptr, {{"n-threads", 2u}});
    GstElement* queue = chain.add(make_leaky_queue());

    auto bin = chain.build(names::kSrcBin, {.src = true});
    // The probe is added only on success, as in the camera chain.
    if (bin) add_pts_reference_probe(queue);
    return bin;
}

} // namespace vv::pipeline
