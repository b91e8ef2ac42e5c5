// SPDX-License-Identifier: MIT
// Image-directory name handling: which file names count as images, their order, the extension
// the decoder is chosen by, and the multifilesrc pattern over the working directory. Input:
// file names separated by '/' (the one byte a name cannot hold); they are created as empty
// files in a private directory, listed, and removed again. The whole input, read as a path, is
// also a working directory for the pattern.
//
// Properties:
// - the listing keeps exactly the names ending in ".png", ".jpg" or ".jpeg" (ASCII case
//   ignored) with something before that dot, sorted byte by byte, and its extension is the
//   first image's, in lower case; with no image it fails with the described text;
// - the pattern, expanded as multifilesrc expands it ("%%" is '%', "%010d" the index, nothing
//   else), names exactly the link image_link_name gives for that index in that directory.
#include "check.hpp"
#include "pipeline/source/image_dir.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using vv::fuzz::printable;
using vv::fuzz::require;

std::string g_dir;

void remove_dir() { fs::remove_all(g_dir); }

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The image extension a name ends in ("png", "jpg", "jpeg"), if something precedes its dot.
std::optional<std::string> image_extension(const std::string& name) {
    const std::string lower = ascii_lower(name);
    for (const char* ext : {"png", "jpg", "jpeg"}) {
        const std::string suffix = std::string(".") + ext;
        if (lower.size() > suffix.size() &&
            lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0)
            return ext;
    }
    return std::nullopt;
}

// multifilesrc's expansion of the pattern for one index; nullopt for any other '%' sequence.
std::optional<std::string> expand(std::string_view pattern, int index) {
    std::string out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') {
            out.push_back(pattern[i]);
        } else if (pattern.substr(i, 2) == "%%") {
            out.push_back('%');
            ++i;
        } else if (pattern.substr(i, 5) == "%010d") {
            char digits[16];
            std::snprintf(digits, sizeof digits, "%010d", index);
            out += digits;
            i += 4;
        } else {
            return std::nullopt;
        }
    }
    return out;
}

void check_listing(std::string_view input) {
    std::vector<std::string> names;
    for (std::size_t at = 0; at <= input.size();) {
        auto end = input.find('/', at);
        if (end == std::string_view::npos) end = input.size();
        std::string name(input.substr(at, end - at));
        at = end + 1;
        name.erase(std::remove(name.begin(), name.end(), '\0'), name.end());
        if (name.empty() || name == "." || name == ".." || name.size() > 255) continue;
        if (std::find(names.begin(), names.end(), name) != names.end()) continue;
        const int fd = ::open((g_dir + "/" + name).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
        if (fd < 0) continue; // the file system refused the name: not part of the listing
        ::close(fd);
        names.push_back(std::move(name));
    }

    std::vector<std::string> images;
    for (const auto& name : names)
        if (image_extension(name)) images.push_back(name);
    std::sort(images.begin(), images.end()); // std::string orders bytes as unsigned char

    auto list = vv::pipeline::scan_image_dir(g_dir);
    for (const auto& name : names) ::unlink((g_dir + "/" + name).c_str());

    if (images.empty()) {
        require(!list && list.error() == std::string(vv::pipeline::kNoImagesFound) + g_dir,
                "no image, the described failure");
        return;
    }
    require(static_cast<bool>(list), "a directory with images lists them");
    std::vector<std::string> listed;
    for (const auto& path : list->images) {
        require(path.parent_path() == fs::path(g_dir), "images are listed in their directory");
        listed.push_back(path.filename().string());
    }
    std::string detail;
    for (const auto& name : listed) detail += "'" + printable(name) + "' ";
    require(listed == images, "exactly the images, byte-wise in order", detail);
    require(list->extension == *image_extension(images.front()),
            "the extension of the first image, lower case", list->extension);
}

void check_pattern(std::string_view input) {
    if (input.find('\0') != std::string_view::npos) return; // paths are C strings
    const fs::path work_dir{std::string(input)};
    const int index = static_cast<int>(input.size() * 7919 % 2'000'000'000);
    for (const char* ext : {"png", "jpg", "jpeg"}) {
        const std::string pattern = vv::pipeline::image_link_pattern(work_dir, ext);
        const auto expanded = expand(pattern, index);
        const std::string link =
            (work_dir / vv::pipeline::image_link_name(static_cast<std::size_t>(index), ext))
                .string();
        require(expanded == link, "the pattern names the link",
                printable(pattern) + " for '" + printable(input) + "'");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vv_fuzz_image_dir_XXXXXX";
    if (!::mkdtemp(templ.data())) {
        std::perror("mkdtemp");
        std::abort();
    }
    g_dir = templ;
    std::atexit(remove_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = vv::fuzz::as_text(data, size);
    check_listing(input);
    check_pattern(input);
    return 0;
}
