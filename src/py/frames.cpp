// SPDX-License-Identifier: MIT
// The Frame and EncodedFrame classes. A Frame exports its mapped GStreamer buffer through the
// buffer protocol (read-only, strided where rows are padded); its `data` bytes are made only
// when first read. Used on Python threads with the GIL held.
#include "py/frames.hpp"

#include "py/registry.hpp"
#include "py/wrapped_export.hpp"

#include <pybind11/stl.h>
#include <vector>

namespace vv::bindings {

namespace {

// Bytes per pixel of the packed formats that get a (height, width, channels) view.
int packed_channels(GstVideoFormat format) {
    switch (format) {
    case GST_VIDEO_FORMAT_RGB:
    case GST_VIDEO_FORMAT_BGR: return 3;
    case GST_VIDEO_FORMAT_RGBA:
    case GST_VIDEO_FORMAT_BGRA: return 4;
    case GST_VIDEO_FORMAT_GRAY8: return 1;
    default: return 0;
    }
}

// Lays out the view of f: plane 0 as rows of pixels when the format is packed and the rows lie
// inside the mapping, otherwise the whole mapping as one run of bytes.
void lay_out_view(Frame& f, const GstVideoInfo& info) {
    const auto& m = *f.mapped;
    f.view_start = m.data();
    f.ndim = 1;
    f.shape = {static_cast<Py_ssize_t>(m.size()), 0, 0};
    f.strides = {1, 0, 0};
    const int channels = packed_channels(GST_VIDEO_INFO_FORMAT(&info));
    if (channels == 0) return;
    // The producer's own layout (video meta) wins over the default one from the caps.
    gsize offset = GST_VIDEO_INFO_PLANE_OFFSET(&info, 0);
    gint stride = GST_VIDEO_INFO_PLANE_STRIDE(&info, 0);
    if (const GstVideoMeta* meta = gst_buffer_get_video_meta(m.buffer())) {
        offset = meta->offset[0];
        stride = meta->stride[0];
    }
    const auto width = static_cast<gsize>(GST_VIDEO_INFO_WIDTH(&info));
    const auto height = static_cast<gsize>(GST_VIDEO_INFO_HEIGHT(&info));
    const gsize row = width * static_cast<gsize>(channels);
    if (width == 0 || height == 0 || stride <= 0 || static_cast<gsize>(stride) < row) return;
    if (offset + (height - 1) * static_cast<gsize>(stride) + row > m.size()) return;
    f.view_start = m.data() + offset;
    f.ndim = 3;
    f.shape = {static_cast<Py_ssize_t>(height), static_cast<Py_ssize_t>(width), channels};
    f.strides = {stride, channels, 1};
}

// The buffer protocol of Frame, honouring the consumer's flags: read-only always, and a
// consumer that cannot take strides gets the view only when it is contiguous.
int frame_getbuffer(PyObject* obj, Py_buffer* view, int flags) noexcept {
    if (view == nullptr) {
        PyErr_SetString(PyExc_BufferError, "Frame: no view to fill");
        return -1;
    }
    view->obj = nullptr;
    const Frame* f = nullptr;
    try {
        f = &py::handle(obj).cast<const Frame&>();
    } catch (...) {
        PyErr_SetString(PyExc_BufferError, "Frame: not a frame object");
        return -1;
    }
    if ((flags & PyBUF_WRITABLE) == PyBUF_WRITABLE) {
        PyErr_SetString(PyExc_BufferError, "Frame data is read-only");
        return -1;
    }
    view->buf = const_cast<guint8*>(f->view_start); // read-only: readonly is set below
    view->itemsize = 1;
    view->len = 1;
    for (int i = 0; i < f->ndim; ++i) view->len *= f->shape[static_cast<std::size_t>(i)];
    view->readonly = 1;
    view->ndim = f->ndim;
    view->shape = const_cast<Py_ssize_t*>(f->shape.data());
    view->strides = const_cast<Py_ssize_t*>(f->strides.data());
    view->suboffsets = nullptr;
    view->internal = nullptr;
    view->format = (flags & PyBUF_FORMAT) == PyBUF_FORMAT ? const_cast<char*>("B") : nullptr;

    // Every contiguity request implies strides; without strides the layout must be C order.
    char order = 0;
    if ((flags & PyBUF_C_CONTIGUOUS) == PyBUF_C_CONTIGUOUS)
        order = 'C';
    else if ((flags & PyBUF_F_CONTIGUOUS) == PyBUF_F_CONTIGUOUS)
        order = 'F';
    else if ((flags & PyBUF_ANY_CONTIGUOUS) == PyBUF_ANY_CONTIGUOUS)
        order = 'A';
    else if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES)
        order = 'C';
    if (order != 0 && PyBuffer_IsContiguous(view, order) == 0) {
        PyErr_SetString(PyExc_BufferError,
                        "Frame rows are padded: the view needs strides (use memoryview(frame) "
                        "or numpy.asarray(frame))");
        return -1;
    }
    if ((flags & PyBUF_STRIDES) != PyBUF_STRIDES) view->strides = nullptr;
    if ((flags & PyBUF_ND) != PyBUF_ND) {
        view->ndim = 1;
        view->shape = nullptr;
    }
    Py_INCREF(obj);
    view->obj = obj;
    return 0;
}

std::string timestamp_text(const std::optional<std::uint64_t>& t) {
    return t ? std::to_string(*t) : std::string("None");
}

} // namespace

std::unique_ptr<MappedSample> MappedSample::map(common::Ref<GstSample> sample) {
    if (!sample) return nullptr;
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    if (!buffer) return nullptr;
    std::unique_ptr<MappedSample> m(new MappedSample);
    if (!gst_buffer_map(buffer, &m->map_, GST_MAP_READ)) return nullptr;
    m->buffer_ = buffer;
    m->sample_ = std::move(sample);
    return m;
}

MappedSample::~MappedSample() {
    if (buffer_) gst_buffer_unmap(buffer_, &map_);
}

Frame::~Frame() {
    mapped.reset();
    release_returned_exports();
}

py::object make_frame(std::unique_ptr<MappedSample> mapped, const GstVideoInfo& info,
                      std::optional<std::uint64_t> timestamp_ns,
                      std::optional<std::string> timestamp_source) {
    auto f = std::make_unique<Frame>();
    f->mapped = std::move(mapped);
    f->width = GST_VIDEO_INFO_WIDTH(&info);
    f->height = GST_VIDEO_INFO_HEIGHT(&info);
    f->format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
    f->timestamp_ns = timestamp_ns;
    f->timestamp_source = std::move(timestamp_source);
    lay_out_view(*f, info);
    return py::cast(f.release(), py::return_value_policy::take_ownership);
}

void register_encoded_frame(py::module_& m) {
    py::class_<EncodedFrame>(m, "EncodedFrame",
                             "An encoded access unit returned by Stream.recv_encoded.")
        .def_readonly("data", &EncodedFrame::data,
                      "The encoded access unit as bytes; the same object on every read.")
        .def_readonly("timestamp_ns", &EncodedFrame::timestamp_ns,
                      "Capture time in nanoseconds since the Unix epoch, or None.")
        .def_readonly(
            "timestamp_source", &EncodedFrame::timestamp_source,
            "Which clock timestamp_ns comes from: \"capture\" (the capturer's own: a camera, a "
            "timestamp_ns given to a send method, a sender's capture-time header "
            "extension), \"sender_report\" (the sender's wall clock from its RTCP sender "
            "reports), \"arrival\" (this machine's clock on arrival), or None.")
        .def(
            "__repr__",
            [](const EncodedFrame& f) {
                return "<vantrel_video.EncodedFrame " + std::to_string(py::len(f.data)) +
                       " bytes timestamp_ns=" + timestamp_text(f.timestamp_ns) + ">";
            },
            "__repr__($self)\n--\n\nSize in bytes and capture time.");
}

void register_frame(py::module_& m) {
    py::class_<Frame> cls(
        m, "Frame", py::buffer_protocol(),
        "A raw video frame returned by Stream.recv_frame.\n\n"
        "memoryview(frame) and numpy.asarray(frame) give a read-only view of the frame's "
        "GStreamer buffer without a copy: shaped (height, width, channels) for RGB, BGR, RGBA, "
        "BGRA and GRAY8 (row strides as GStreamer lays them out), one flat run of bytes for "
        "other formats. The view keeps the frame and its buffer alive; a writable view raises "
        "BufferError.");
    // pybind11's own buffer slot takes no account of the consumer's flags (contiguity,
    // strides) in every version we build with: ours does. Its release slot stays: it frees
    // only what its own slot made (our views carry none).
    auto* heap = reinterpret_cast<PyHeapTypeObject*>(cls.ptr());
    heap->as_buffer.bf_getbuffer = frame_getbuffer;
    // Python 3.12's __buffer__ method still calls pybind11's slot: give it the same view.
    cls.def_buffer([](const Frame& f) {
        const auto n = static_cast<std::size_t>(f.ndim);
        return py::buffer_info(const_cast<guint8*>(f.view_start), 1, "B", f.ndim,
                               std::vector<Py_ssize_t>(f.shape.begin(), f.shape.begin() + n),
                               std::vector<Py_ssize_t>(f.strides.begin(), f.strides.begin() + n),
                               true);
    });
    cls.def_property_readonly(
        "data",
        [](Frame& f) {
            // Made once, on the first read: a reader that only wants the view never copies.
            if (!f.data)
                f.data =
                    py::bytes(reinterpret_cast<const char*>(f.mapped->data()), f.mapped->size());
            return f.data;
        },
        "The frame's bytes exactly as GStreamer delivers them (rows keep GStreamer's strides); "
        "the same bytes object on every read.");
    cls.def_readonly("width", &Frame::width, "Width in pixels.");
    cls.def_readonly("height", &Frame::height, "Height in pixels.");
    cls.def_readonly("format", &Frame::format,
                     "GStreamer's video format name, e.g. \"RGB\", \"I420\", \"NV12\".");
    cls.def_readonly("timestamp_ns", &Frame::timestamp_ns,
                     "Capture time in nanoseconds since the Unix epoch, or None.");
    cls.def_readonly(
        "timestamp_source", &Frame::timestamp_source,
        "Which clock timestamp_ns comes from: \"capture\" (the capturer's own: a camera, a "
        "timestamp_ns given to a send method, a sender's capture-time header "
        "extension), \"sender_report\" (the sender's wall clock from its RTCP sender "
        "reports), \"arrival\" (this machine's clock on arrival), or None.");
    cls.def(
        "__repr__",
        [](const Frame& f) {
            return "<vantrel_video.Frame " + std::to_string(f.width) + "x" +
                   std::to_string(f.height) + " " + f.format +
                   " timestamp_ns=" + timestamp_text(f.timestamp_ns) + ">";
        },
        "__repr__($self)\n--\n\nSize in pixels, format and capture time.");
}

} // namespace vv::bindings
