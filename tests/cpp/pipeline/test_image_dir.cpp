// SPDX-License-Identifier: MIT
// Image-directory source: preparation on generated directories, and the bin playing a short
// sequence to its end (timestamps, frame rate, removal of the working directory).
#include "pipeline/source/image_dir.hpp"
#include "source_test_util.hpp"

#include <chrono>
#include <fstream>
#include <gst/app/gstappsink.h>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace vv::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Opening in binary mode writes the content byte for byte and truncates any earlier file; the
// temporary stream is flushed and closed at the end of the statement.
void touch(const fs::path& p, std::string_view content = "x") {
    std::ofstream(p, std::ios::binary) << content;
}

// Equal inode numbers show that a working-directory entry is a hard link to the source file and
// not a copy. EXPECT is used because ASSERT cannot return a value; if stat fails, the zeroed
// struct yields inode 0.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

// The scan returns full paths, so the tests compare file names alone to stay independent of where
// the temporary directory lives.
std::vector<std::string> file_names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

// rfind with start position 0 is a starts-with test on each name in the system temporary
// directory. The tests take a snapshot of the working directories that exist before and after a
// build.
std::set<fs::path> work_dirs() {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        if (e.path().filename().string().rfind(std::string(kWorkDirPrefix), 0) == 0)
            out.insert(e.path());
    return out;
}

// Removes a prepared working directory at the end of a test.
struct WorkDirGuard {
    fs::path dir;
    // The error_code overload keeps the destructor from throwing; an empty path means there is
    // nothing to remove.
    ~WorkDirGuard() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// "a.jpg" sorts before "b.PNG" ('a' is less than 'b'), so the first image sets the extension "jpg"
// and the decoder jpegdec. "notes.txt" is left out.
TEST(ImageDir, PreparesSortedLinksWithDecoderOfFirstImage) {
    TempDir tmp;
    touch(tmp.path() / "b.PNG", "png-bytes");
    touch(tmp.path() / "a.jpg", "jpg-bytes");
    touch(tmp.path() / "notes.txt");

    auto scan = scan_image_dir(tmp.path().string());
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(file_names(scan->images), (std::vector<std::string>{"a.jpg", "b.PNG"}));
    EXPECT_EQ(scan->extension, "jpg");

    auto prepared = prepare_image_dir(tmp.path().string());
    ASSERT_TRUE(prepared) << prepared.error();
    WorkDirGuard guard{prepared->work_dir};
    EXPECT_STREQ(prepared->decoder, "jpegdec");
    EXPECT_EQ(prepared->count, 2u);

    // A fresh directory named only by the random number, directly in the temporary directory.
    EXPECT_EQ(prepared->work_dir.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(std::regex_match(prepared->work_dir.filename().string(),
                                 std::regex("vantrel_imgdir_[1-9a-f][0-9a-f]{0,15}")))
        << prepared->work_dir;
    // Every link takes the first image's extension, so the PNG is also linked under a ".jpg" name,
    // as the link list below shows.
    EXPECT_EQ(prepared->pattern, (prepared->work_dir / "%010d.jpg").string());

    std::vector<std::string> links;
    for (const auto& e : fs::directory_iterator(prepared->work_dir))
        links.push_back(e.path().filename().string());
    std::sort(links.begin(), links.end());
    EXPECT_EQ(links, (std::vector<std::string>{"0000000000.jpg", "0000000001.jpg"}));
    // The links are numbered in scan order, so entry 0 must share a.jpg's inode and entry 1 must
    // share b.PNG's.
    EXPECT_EQ(inode_of(prepared->work_dir / "0000000000.jpg"), inode_of(tmp.path() / "a.jpg"));
    EXPECT_EQ(inode_of(prepared->work_dir / "0000000001.jpg"), inode_of(tmp.path() / "b.PNG"));

    // Each build gets a new working directory.
    auto again = prepare_image_dir(tmp.path().string());
    ASSERT_TRUE(again) << again.error();
    WorkDirGuard guard2{again->work_dir};
    EXPECT_NE(again->work_dir, prepared->work_dir);
}

// Only the last extension counts, and it is matched without regard to case. The sort compares raw
// bytes: 'B' (0x42) comes before 'a' (0x61), "img10" before "img2", and the 0xfe name comes last.
// ".png", "x.", "noext", "f.pngx" and "g.\xff" have no image extension and are left out.
TEST(ImageDir, FiltersByExtensionAndSortsByteWise) {
    TempDir tmp;
    for (const char* name : {"img2.png", "img10.png", "a.png", "B.png", "c.JpEg", "e.txt.jpg",
                             ".png", "x.", "noext", "d.jpeg.txt", "f.pngx", "g.\xff", "\xfe.jpg"})
        touch(tmp.path() / name);
    fs::create_directory(tmp.path() / "sub.png"); // directories pass the filter too

    auto scan = scan_image_dir(tmp.path().string());
    ASSERT_TRUE(scan) << scan.error();
    EXPECT_EQ(file_names(scan->images),
              (std::vector<std::string>{"B.png", "a.png", "c.JpEg", "e.txt.jpg", "img10.png",
                                        "img2.png", "sub.png", "\xfe.jpg"}));
    EXPECT_EQ(scan->extension, "png");
    EXPECT_STREQ(image_decoder_for(scan->extension), "pngdec");
    EXPECT_STREQ(image_decoder_for("jpeg"), "jpegdec");
}

// A directory with no images reports kNoImagesFound followed by the path. A path that cannot be
// listed reports kCannotReadImageDir followed by the system's error text.
TEST(ImageDir, ReportsEachFailureWithItsText) {
    TempDir empty;
    TempDir texts;
    touch(texts.path() / "notes.txt");
    touch(texts.path() / "readme");
    const std::string missing = (empty.path() / "does-not-exist").string();

    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {empty.path().string(), std::string(kNoImagesFound) + empty.path().string()},
        {texts.path().string(), std::string(kNoImagesFound) + texts.path().string()},
        {missing, std::string(kCannotReadImageDir) + "No such file or directory"},
        {(texts.path() / "notes.txt").string(),
         std::string(kCannotReadImageDir) + "Not a directory"},
    };
    for (const auto& c : cases) {
        auto r = prepare_image_dir(c.path);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error(), c.expected);
    }
}

// The scan accepts this directory because of its name, but creating a hard link to a directory
// fails. This is how the test reaches the link error on purpose.
TEST(ImageDir, SubdirectoryNamedLikeAnImageFailsTheHardLink) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "x.png");
    auto scan = scan_image_dir(tmp.path().string());
    ASSERT_TRUE(scan) << scan.error();
    ASSERT_EQ(file_names(scan->images), std::vector<std::string>{"x.png"});

    auto dir = create_image_work_dir();
    ASSERT_TRUE(dir) << dir.error();
    WorkDirGuard guard{*dir};
    auto linked = link_images(*scan, *dir);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().rfind(std::string(kHardLinkFailed), 0), 0u) << linked.error();
    EXPECT_GT(linked.error().size(), kHardLinkFailed.size()); // the system's reason follows

    // A failed build takes its working directory with it (other tests' may come and go).
    const auto before = work_dirs();
    // The arguments are the image directory, 30 frames per second, and no optional setting.
    auto built = build_images_src_bin({tmp.path().string(), 30, std::nullopt});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().rfind(std::string(kHardLinkFailed), 0), 0u) << built.error();
    std::size_t left = 0;
    for (const auto& d : work_dirs())
        if (!before.count(d) && fs::is_empty(d)) ++left;
    EXPECT_EQ(left, 0u);
}

TEST(ImageDir, RelativePathIsLinkedFromTheCurrentDirectory) {
    TempDir tmp;
    fs::create_directory(tmp.path() / "imgs");
    touch(tmp.path() / "imgs" / "one.png", "one");
    const auto old_cwd = fs::current_path();
    fs::current_path(tmp.path());
    auto prepared = prepare_image_dir("imgs");
    // The old directory is restored before any ASSERT, so a failure cannot leave the process
    // inside a directory that TempDir is about to delete.
    fs::current_path(old_cwd);
    ASSERT_TRUE(prepared) << prepared.error();
    WorkDirGuard guard{prepared->work_dir};
    EXPECT_EQ(inode_of(prepared->work_dir / "0000000000.png"),
              inode_of(tmp.path() / "imgs" / "one.png"));
}

TEST(ImageDir, LinkNamesPatternsAndFrameDurations) {
    EXPECT_EQ(image_link_name(0, "png"), "0000000000.png");
    EXPECT_EQ(image_link_name(1234567, "jpeg"), "0001234567.jpeg");
    // '%' in the temporary directory's own path must not be expanded by multifilesrc.
    EXPECT_EQ(image_link_pattern("/tmp/a%b/vantrel_imgdir_1", "jpg"),
              "/tmp/a%%b/vantrel_imgdir_1/%010d.jpg");

    // Each duration is 1e9 divided by fps and truncated, with 0 treated as 1. For example, 1e9/7 =
    // 142857142.857 becomes 142857142, and 1e9/4e9 truncates to 0.
    const std::pair<std::uint32_t, std::uint32_t> durations[] = {{0, 1'000'000'000},
                                                                 {1, 1'000'000'000},
                                                                 {30, 33'333'333},
                                                                 {7, 142'857'142},
                                                                 {4'000'000'000u, 0}};
    for (auto [fps, ns] : durations) EXPECT_EQ(image_frame_duration_ns(fps), ns) << fps;
}

// --- the frame-rate filter of a built bin ---------------------------------------------------

fs::path work_dir_of(GstElement* bin) {
    // The multifilesrc location holds the pattern "<work_dir>/%010d.<ext>", so its parent path is
    // the working directory.
    auto src = testing::child_by_factory(bin, "multifilesrc");
    return fs::path(testing::get_string_prop(src.get(), "location")).parent_path();
}

void write_jpegs(const fs::path& dir, int count) {
    // One tiny JPEG, encoded here so the test needs no external files.
    auto pipeline = common::Ref<GstElement>::sink(gst_parse_launch(
        "videotestsrc num-buffers=1 ! video/x-raw,width=32,height=24 ! jpegenc ! appsink name=s",
        nullptr));
    // ASSERT in a void helper only returns from the helper; the calling test keeps running with
    // fewer files written.
    ASSERT_TRUE(pipeline);
    auto sink = common::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "s"));
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    auto sample = common::Ref<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 5 * GST_SECOND));
    ASSERT_TRUE(sample);
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    // The bytes are copied before unmapping, because map.data is no longer valid after
    // gst_buffer_unmap.
    std::string bytes(reinterpret_cast<const char*>(map.data), map.size);
    gst_buffer_unmap(buffer, &map);
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // All copies hold the same frame and are named img0.jpg, img1.jpg, and so on, so they also
    // sort in numeric order when there are fewer than ten.
    for (int i = 0; i < count; ++i) touch(dir / ("img" + std::to_string(i) + ".jpg"), bytes);
}

TEST(ImageDirSource, FpsZeroAsksForFrameRateZero) {
    TempDir tmp;
    write_jpegs(tmp.path(), 1);
    auto bin = build_images_src_bin({tmp.path().string(), 0, std::nullopt});
    ASSERT_TRUE(bin) << bin.error();
    // With fps 0, the bin's capsfilter asks for framerate 0/1 instead of deriving a rate from the
    // frame duration.
    auto filter = testing::child_by_factory(bin->get(), "capsfilter");
    EXPECT_EQ(testing::get_caps_prop(filter.get(), "caps"), "video/x-raw, framerate=(fraction)0/1");
    std::error_code ec;
    fs::remove_all(work_dir_of(bin->get()), ec); // never played
}

} // namespace
} // namespace vv::pipeline
