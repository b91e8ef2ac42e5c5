// SPDX-License-Identifier: MIT
// The image-directory source bin and its preparation: scan, filter, sort, choose the decoder, and
// hard link the images under sequential names in a new private working directory. Runs on the
// building thread; touches only the file system.
#pragma once

#include "args/types.hpp"
#include "common/gst_ref.hpp"
#include "common/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vv::pipeline {

inline constexpr std::string_view kCannotReadImageDir = "Cannot read image directory: ";
inline constexpr std::string_view kNoImagesFound = "No PNG or JPEG images found in directory: ";
inline constexpr std::string_view kFailedToCreateTempDir = "Failed to create temp dir: ";
inline constexpr std::string_view kCurrentDirFailed = "current_dir: ";
inline constexpr std::string_view kHardLinkFailed = "hard_link failed: ";
inline constexpr std::string_view kWorkDirPrefix = "vantrel_imgdir_";

struct ImageList {
    std::vector<std::filesystem::path> images; // sorted; as listed (relative stays relative)
    std::string extension;                     // lower case, from the first image
};

// Lists `path` exactly as given and keeps entries whose extension is png, jpg or jpeg
// (ASCII case-insensitive), sorted by path. Errors: kCannotReadImageDir, kNoImagesFound.
common::Result<ImageList> scan_image_dir(const std::string& path);

// "pngdec" for exactly "png", else "jpegdec".
const char* image_decoder_for(std::string_view extension);

// Creates "vantrel_imgdir_<random 64-bit hex>" in the temporary directory with one call.
// Error: kFailedToCreateTempDir with the system's text.
common::Result<std::filesystem::path> create_image_work_dir();

// "0000000007.png" for index 7 and extension "png".
std::string image_link_name(std::size_t index, std::string_view extension);

// Hard links image i as image_link_name(i) in the working directory.
// Errors: kCurrentDirFailed, kHardLinkFailed with the system's text.
common::Result<void> link_images(const ImageList& list, const std::filesystem::path& work_dir);

// The working directory joined with "%010d.<extension>", for multifilesrc; any '%' of the
// directory itself is doubled so that only the index is expanded.
std::string image_link_pattern(const std::filesystem::path& work_dir, std::string_view extension);

// 1,000,000,000 / fps in 32-bit unsigned division; fps 0 counts as 1.
std::uint32_t image_frame_duration_ns(std::uint32_t fps);

// Owns a working directory: removes it with everything in it (errors ignored) when destroyed.
class ImageWorkDir {
  public:
    explicit ImageWorkDir(std::filesystem::path dir) : dir_(std::move(dir)) {}
    ImageWorkDir(const ImageWorkDir&) = delete;
    ImageWorkDir& operator=(const ImageWorkDir&) = delete;
    ~ImageWorkDir() { remove(); }
    const std::filesystem::path& path() const { return dir_; }
    void remove() const;

  private:
    std::filesystem::path dir_;
};

struct PreparedImageDir {
    std::filesystem::path work_dir;
    std::shared_ptr<const ImageWorkDir> owner; // the directory goes with the last holder
    std::string pattern;
    std::size_t count = 0;
    const char* decoder = nullptr;
};

// All of the above in order. A failure after the working directory exists removes it.
common::Result<PreparedImageDir> prepare_image_dir(const std::string& path);

// multifilesrc over the prepared links → decoder → videoconvert → videorate → capsfilter,
// paced to real time. The working directory is removed at end of stream, or when the bin is
// released before that (close, rebuild, failed build): nothing plays its links afterwards.
common::Result<common::Ref<GstElement>> build_images_src_bin(const args::src::Images& s);

} // namespace vv::pipeline
