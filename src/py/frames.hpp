// SPDX-License-Identifier: MIT
// Frame and EncodedFrame: the objects the receive methods return. A Frame keeps its sample
// mapped for reading so that the buffer protocol can expose the memory without a copy.
// Built and used with the GIL held; mapping may happen without it.
#pragma once

#include "common/gst_ref.hpp"

#include <array>
#include <cstdint>
#include <gst/video/video.h>
#include <memory>
#include <optional>
#include <pybind11/pybind11.h>
#include <string>

namespace vv::bindings {

namespace py = pybind11;

// One sample whose buffer stays mapped for reading until this object is destroyed.
class MappedSample {
  public:
    // Maps the sample's buffer; nullptr when it has none or it cannot be mapped. Any thread.
    static std::unique_ptr<MappedSample> map(common::Ref<GstSample> sample);
    MappedSample(const MappedSample&) = delete;
    MappedSample& operator=(const MappedSample&) = delete;
    ~MappedSample();

    GstBuffer* buffer() const { return buffer_; }
    const guint8* data() const { return map_.data; }
    gsize size() const { return map_.size; }

  private:
    MappedSample() = default;
    common::Ref<GstSample> sample_;
    GstBuffer* buffer_ = nullptr; // owned by sample_
    GstMapInfo map_{};
};

struct Frame {
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    // Drops the sample, then releases what it gave back: the frame may have been the last
    // holder of a buffer sent without a copy. GIL held (frames live only in Python).
    ~Frame();

    std::unique_ptr<MappedSample> mapped;
    py::object data; // bytes of the mapped buffer, made on the first read and kept
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string format;
    std::optional<std::uint64_t> timestamp_ns;
    std::optional<std::string> timestamp_source;
    // The buffer-protocol view: (height, width, channels) over plane 0 for packed formats,
    // otherwise one flat run of bytes.
    const guint8* view_start = nullptr;
    int ndim = 1;
    std::array<Py_ssize_t, 3> shape{};
    std::array<Py_ssize_t, 3> strides{};
};

struct EncodedFrame {
    py::bytes data;
    std::optional<std::uint64_t> timestamp_ns;
    std::optional<std::string> timestamp_source;
};

// A new Python Frame over a mapped raw-video sample described by info.
py::object make_frame(std::unique_ptr<MappedSample> mapped, const GstVideoInfo& info,
                      std::optional<std::uint64_t> timestamp_ns,
                      std::optional<std::string> timestamp_source);

} // namespace vv::bindings
