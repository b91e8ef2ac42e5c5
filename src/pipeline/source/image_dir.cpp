// SPDX-License-Identifier: MIT
// The image-directory source: preparation (listing, filtering, byte-wise ordering, the working
// directory and its hard links) and the source bin over it. Built on the building thread; the
// probes run on the source's streaming thread.
#include "pipeline/source/image_dir.hpp"

#include "common/pad_probe.hpp"
#include "pipeline/element_chain.hpp"
#include "pipeline/element_names.hpp"
#include "pipeline/gint_size.hpp"
#include "pipeline/input_guard.hpp"
#include "pipeline/source/pacing.hpp"
#include "pipeline/timestamps/probes.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <glib.h>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>

#ifndef _WIN32
#include <cerrno>
#include <sys/stat.h>
#endif

namespace vv::pipeline {

namespace fs = std::filesystem;
using common::err;

namespace {

// The text after the last dot of the name; none when there is no dot or the only dot leads.
std::optional<std::string> extension_of(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool is_image_extension(const std::string& lower) {
    return lower == "png" || lower == "jpg" || lower == "jpeg";
}

std::uint64_t random_u64() {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ static_cast<std::uint64_t>(rd());
}

std::string lower_hex(std::uint64_t v) {
    std::array<char, 17> buf{};
    auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, 16);
    (void)ec; // 16 digits always fit
    return std::string(buf.data(), end);
}

// One directory-creation call, no parents, no retry: a name collision is a failure.
std::error_code make_directory(const fs::path& dir) {
#ifdef _WIN32
    std::error_code ec;
    if (!fs::create_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
    return ec;
#else
    // Private to this user: it exposes the images under predictable names.
    if (::mkdir(dir.c_str(), 0700) != 0) return {errno, std::system_category()};
    return {};
#endif
}

} // namespace

common::Result<ImageList> scan_image_dir(const std::string& path) {
    std::error_code ec;
    fs::directory_iterator it(fs::path(path), ec);
    if (ec) return err(std::string(kCannotReadImageDir) + ec.message());

    ImageList list;
    // A listing error part-way ends the listing; what was read so far is used.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto ext = extension_of(name);
        if (!ext || !g_utf8_validate(ext->data(), static_cast<gssize>(ext->size()), nullptr))
            continue;
        if (is_image_extension(ascii_lower(*ext))) list.images.push_back(it->path());
    }
    if (list.images.empty()) return err(std::string(kNoImagesFound) + path);

    // Component-wise; within one directory byte-wise by name ("B" < "a", "img10" < "img2").
    std::sort(list.images.begin(), list.images.end());
    list.extension =
        ascii_lower(extension_of(list.images.front().filename().string()).value_or("png"));
    return list;
}

const char* image_decoder_for(std::string_view extension) {
    return extension == "png" ? "pngdec" : "jpegdec";
}

common::Result<fs::path> create_image_work_dir() {
    std::error_code ec;
    const fs::path tmp = fs::temp_directory_path(ec);
    if (ec) return err(std::string(kFailedToCreateTempDir) + ec.message());
    // The name depends on nothing but the random number.
    const fs::path dir = tmp / (std::string(kWorkDirPrefix) + lower_hex(random_u64()));
    if (auto e = make_directory(dir)) return err(std::string(kFailedToCreateTempDir) + e.message());
    return dir;
}

std::string image_link_name(std::size_t index, std::string_view extension) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%010zu", index);
    return std::string(digits) + "." + std::string(extension);
}

common::Result<void> link_images(const ImageList& list, const fs::path& work_dir) {
    std::optional<fs::path> cwd; // read only when a relative path needs it
    for (std::size_t i = 0; i < list.images.size(); ++i) {
        fs::path target = list.images[i];
        if (target.is_relative()) {
            if (!cwd) {
                std::error_code ec;
                cwd = fs::current_path(ec);
                if (ec) return err(std::string(kCurrentDirFailed) + ec.message());
            }
            target = *cwd / target;
        }
        std::error_code ec;
        fs::create_hard_link(target, work_dir / image_link_name(i, list.extension), ec);
        if (ec) return err(std::string(kHardLinkFailed) + ec.message());
    }
    return {};
}

std::string image_link_pattern(const fs::path& work_dir, std::string_view extension) {
    std::string dir;
    for (char c : work_dir.string()) {
        if (c == '%') dir += '%';
        dir += c;
    }
    return (fs::path(dir) / ("%010d." + std::string(extension))).string();
}

std::uint32_t image_frame_duration_ns(std::uint32_t fps) {
    return 1'000'000'000U / std::max<std::uint32_t>(fps, 1);
}

void ImageWorkDir::remove() const {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

common::Result<PreparedImageDir> prepare_image_dir(const std::string& path) {
    auto list = scan_image_dir(path);
    if (!list) return list.error();
    auto dir = create_image_work_dir();
    if (!dir) return dir.error();
    auto owner = std::make_shared<const ImageWorkDir>(*dir);
    if (auto r = link_images(*list, *dir); !r) return r.error();
    PreparedImageDir out;
    out.pattern = image_link_pattern(*dir, list->extension);
    out.work_dir = std::move(*dir);
    out.owner = std::move(owner);
    out.count = list->images.size();
    out.decoder = image_decoder_for(list->extension);
    return out;
}

namespace {

// PTS = index × frame duration: the sequence starts at 0 whatever the files say.
void add_image_timing_probe(GstElement* src, std::uint32_t frame_duration_ns) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(src, "src"));
    if (!pad) return;
    common::add_pad_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [frame_duration_ns, next_index = std::uint64_t{0}](GstPadProbeInfo* info) mutable {
            const std::uint64_t n = next_index++;
            GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
            GST_BUFFER_PTS(buffer) = n * frame_duration_ns;
            GST_BUFFER_DURATION(buffer) = frame_duration_ns;
            GST_PAD_PROBE_INFO_DATA(info) = buffer;
            return GST_PAD_PROBE_OK;
        });
}

// Removes the working directory once the whole sequence has passed. The probe holds the
// directory's owner, so a bin released before the end takes the directory with it.
void add_work_dir_cleanup_probe(GstElement* element, std::shared_ptr<const ImageWorkDir> owner) {
    auto pad = Ref<GstPad>::adopt(gst_element_get_static_pad(element, "src"));
    if (!pad) return;
    common::add_pad_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                          [owner = std::move(owner)](GstPadProbeInfo* info) {
                              if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) != GST_EVENT_EOS)
                                  return GST_PAD_PROBE_OK;
                              owner->remove();
                              return GST_PAD_PROBE_REMOVE; // the event passes
                          });
}

} // namespace

common::Result<common::Ref<GstElement>> build_images_src_bin(const args::src::Images& s) {
    auto prepared = prepare_image_dir(s.path);
    if (!prepared) return prepared.error();

    auto caps = Ref<GstCaps>::adopt(gst_caps_new_simple(
        "video/x-raw", "framerate", GST_TYPE_FRACTION, saturate_gint(s.fps), 1, nullptr));
    ElementChain chain;
    GstElement* src = chain.add("multifilesrc", nullptr,
                                {{"location", Str{prepared->pattern}},
                                 {"start-index", 0},
                                 {"stop-index", static_cast<int>(prepared->count - 1)}});
    GstElement* decoder = chain.add(prepared->decoder);
    chain.add("videoconvert");
    chain.add("videorate", nullptr, {{"skip-to-first", Text{"true"}}});
    GstElement* filter = chain.add("capsfilter", nullptr, {{"caps", caps.get()}});

    auto bin = chain.build(names::kSrcBin, {.src = true});
    if (!bin) return bin; // the prepared owner removes the directory
    add_image_timing_probe(src, image_frame_duration_ns(s.fps));
    // A damaged PNG would end the sequence there (pngdec reads the files as one byte stream):
    // a damaged image is skipped, and videorate repeats the image before it in its place.
    if (std::string_view(prepared->decoder) == "pngdec")
        add_png_guard(decoder);
    else
        add_jpeg_guard(decoder);
    if (s.start_ns)
        add_start_offset_probe(filter, *s.start_ns);
    else
        add_wallclock_fallback_probe(filter, false);
    add_realtime_pacing_probe(filter);
    add_work_dir_cleanup_probe(filter, std::move(prepared->owner));
    return bin;
}

} // namespace vv::pipeline
