# SPDX-License-Identifier: MIT
"""The value classes as Python sees them: signatures, defaults, argument conversion and its
messages, copies of nested values, attribute deletion and the enumeration protocol."""

import inspect
import pydoc
import re

import numpy as np
import pytest

import vantrel_video as vv
from vantrel_video import Codec, Crop, EncoderProfile, FlipMode, ImageFormat
from vantrel_video import ReconnectOptions, Sink, Src, StreamOptions

OUT_OF_RANGE = "out of range integral type conversion attempted"


class Index:
    """An integer-like object with only __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    """A number-like object with only __float__."""

    def __float__(self):
        return 1.25


class Text(str):
    pass


class Call:
    """A call of one of the module's callables, shown readably in test ids."""

    def __init__(self, dotted, *args, **kwargs):
        self.dotted, self.args, self.kwargs = dotted, args, kwargs

    def __call__(self):
        return resolve(self.dotted)(*self.args, **self.kwargs)

    def __str__(self):
        shown = [repr(a) for a in self.args] + [f"{k}={v!r}" for k, v in self.kwargs.items()]
        return f"{self.dotted}({', '.join(shown)})"


def call_id(value):
    return str(value) if isinstance(value, Call) else None


def cannot_convert(name, type_name, target):
    return f"argument '{name}': '{type_name}' object cannot be converted to '{target}'"


# --- signatures ------------------------------------------------------------------------------

SIGNATURES = [
    ("Src.test", "()"),
    ("Src.camera", "(device_index=0, resolution=None)"),
    ("Src.rtsp", "(url)"),
    ("Src.udp_rtp", "(port)"),
    ("Src.udp_mpegts", "(port)"),
    ("Src.custom", "(description)"),
    ("Src.app", "(width, height, format='RGB', auto_timestamp=True)"),
    ("Src.app_encoded", "(codec=None)"),
    ("Src.app_image", "(format)"),
    ("Src.file", "(location, start_ns=None)"),
    ("Src.images", "(path, fps, start_ns=None)"),
    ("Src.display", "(monitor_index=0)"),
    ("Sink.whip", "(endpoint, token=None, stun_server=None, ice_servers=None, relay_only=False)"),
    ("Sink.udp_rtp", "(host, port)"),
    ("Sink.udp_mpegts", "(host, port)"),
    ("Sink.file", "(location)"),
    ("Sink.fake", "()"),
    ("Sink.display", "()"),
    ("Sink.app", "(format='RGB')"),
    ("Sink.app_encoded", "()"),
    ("Crop", "(top=0, bottom=0, left=0, right=0)"),
    ("Crop.__init__", "(self, top=0, bottom=0, left=0, right=0)"),
    ("ReconnectOptions", "(retry_delay_s=2.0, max_retries=None, disconnect_grace_s=2.0)"),
    (
        "StreamOptions",
        "(codec=None, bitrate=4000, resolution=None, overlay=False, fps=None, "
        "keyframe_interval=30, flip=None, crop=None, reconnect=None, transcode=False, "
        "congestion_control=True, encoder_profile=None)",
    ),
]


def resolve(dotted):
    obj = vv
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("dotted, expected", SIGNATURES)
def test_text_signature(dotted, expected):
    assert str(inspect.signature(resolve(dotted))) == expected


def unwrapped(text):
    """pydoc's text with call forms that it wrapped one parameter a line (Python 3.13 does so past
    80 columns, behind the class body's " |  " margin) joined back onto one line."""
    text = re.sub(r"\(\n[ |]*", "(", text)
    text = re.sub(r",\n[ |]*", ", ", text)
    return re.sub(r"\n[ |]*\)", ")", text)


@pytest.mark.parametrize("dotted, expected", SIGNATURES)
def test_help_shows_the_call_form(dotted, expected):
    func = resolve(dotted)
    text = pydoc.render_doc(func, renderer=pydoc.plaintext)
    assert f"{func.__name__}{expected}" in unwrapped(text)
    # The signature block is not repeated in the docstring proper.
    assert "\n--\n" not in (func.__doc__ or "")


def test_text_signature_keeps_the_written_form():
    assert Src.app.__text_signature__ == '(width, height, format="RGB", auto_timestamp=True)'
    assert Src.camera.__text_signature__ == "(device_index=0, resolution=None)"


@pytest.mark.parametrize(
    "call",
    [
        Call("Src.rtsp"),
        Call("Src.test", 1),
        Call("Src.udp_rtp", 1, 2),
        Call("Sink.fake", x=1),
        Call("Crop", 1, 2, 3, 4, 5),
        Call("StreamOptions", colour=True),
    ],
    ids=call_id,
)
def test_missing_or_surplus_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


# --- classes without constructor ---------------------------------------------------------------

NO_CONSTRUCTOR = [Src, Sink, Codec, FlipMode, ImageFormat, EncoderProfile]


@pytest.mark.parametrize("cls", NO_CONSTRUCTOR, ids=lambda c: c.__name__)
@pytest.mark.parametrize("args, kwargs", [((), {}), ((0,), {}), ((), {"value": 1})])
def test_calling_the_class_raises(cls, args, kwargs):
    with pytest.raises(TypeError) as info:
        cls(*args, **kwargs)
    assert str(info.value) == f"No constructor defined for {cls.__name__}"


def test_src_and_sink_have_no_attributes_and_default_repr():
    for obj, cls in [(Src.udp_rtp(5000), "Src"), (Sink.udp_rtp("127.0.0.1", 5000), "Sink")]:
        assert not hasattr(obj, "port")
        assert not hasattr(obj, "__dict__")
        with pytest.raises(AttributeError):
            obj.port = 1
        assert re.fullmatch(rf"<vantrel_video\.{cls} object at 0x[0-9a-f]+>", repr(obj))


# --- Src and Sink factories ----------------------------------------------------------------------

VALID_SOURCES = [
    Call("Src.test"),
    Call("Src.camera"),
    Call("Src.camera", 4294967295, " 640X480\u3000"),
    Call("Src.rtsp", ""),
    Call("Src.udp_rtp", 0),
    Call("Src.udp_rtp", 65535),
    Call("Src.udp_mpegts", Index(5004)),
    Call("Src.custom", "videotestsrc ! x264enc"),
    Call("Src.app", 640, 480),
    Call("Src.app", np.uint32(1), np.int64(2), Text("NV12"), np.bool_(False)),
    Call("Src.app_encoded"),
    Call("Src.app_encoded", Codec.AV1),
    Call("Src.app_image", ImageFormat.Png),
    Call("Src.file", "in.mp4", 2**64 - 1),
    Call("Src.images", "frames", 0, start_ns=0),
    Call("Src.display", 3),
    Call("Src.camera", device_index=1, resolution="640x480"),
    Call("Src.app", width=2, height=3, format="GRAY8", auto_timestamp=False),
    Call("Src.app_encoded", codec=None),
    Call("Src.images", path="d", fps=1, start_ns=2),
    Call("Src.display", monitor_index=0),
]

VALID_SINKS = [
    Call("Sink.whip", "http://127.0.0.1:8080/whip"),
    Call("Sink.whip", "e", None, None),
    Call("Sink.udp_rtp", "127.0.0.1", 0),
    Call("Sink.udp_mpegts", "", 65535),
    Call("Sink.file", "out.mov"),
    Call("Sink.fake"),
    Call("Sink.display"),
    Call("Sink.app"),
    Call("Sink.app", "weird-format"),
    Call("Sink.app_encoded"),
    Call("Sink.whip", endpoint="e", token="t", stun_server="stun://127.0.0.1"),
    Call("Sink.udp_mpegts", port=1, host="127.0.0.1"),
    Call("Sink.app", format="GRAY8"),
]


@pytest.mark.parametrize("make", VALID_SOURCES, ids=call_id)
def test_source_factories_accept_valid_arguments(make):
    assert type(make()) is Src


@pytest.mark.parametrize("make", VALID_SINKS, ids=call_id)
def test_sink_factories_accept_valid_arguments(make):
    assert type(make()) is Sink


# (call, exception, exact message or None when only the prefix is fixed, argument name)
FACTORY_ERRORS = [
    (Call("Src.udp_rtp", 65536), OverflowError, OUT_OF_RANGE, None),
    (Call("Src.udp_rtp", -1), OverflowError, None, None),
    (Call("Src.udp_mpegts", 2**40), OverflowError, None, None),
    (Call("Src.udp_rtp", "5000"), TypeError, None, "port"),
    (Call("Src.udp_rtp", 5000.0), TypeError, None, "port"),
    (Call("Sink.udp_rtp", "127.0.0.1", 70000), OverflowError, OUT_OF_RANGE, None),
    (Call("Sink.udp_mpegts", "127.0.0.1", -5), OverflowError, None, None),
    (Call("Sink.udp_rtp", 127, 5000), TypeError, cannot_convert("host", "int", "PyString"), None),
    (Call("Src.camera", 2**32), OverflowError, OUT_OF_RANGE, None),
    (Call("Src.camera", -1), OverflowError, None, None),
    (Call("Src.camera", resolution=1280), TypeError,
     cannot_convert("resolution", "int", "PyString"), None),
    (Call("Src.rtsp", b"rtsp://x"), TypeError, cannot_convert("url", "bytes", "PyString"), None),
    (Call("Src.rtsp", None), TypeError, cannot_convert("url", "NoneType", "PyString"), None),
    (Call("Src.custom", 1), TypeError, cannot_convert("description", "int", "PyString"), None),
    (Call("Src.app", 1, 2, auto_timestamp=1), TypeError,
     cannot_convert("auto_timestamp", "int", "PyBool"), None),
    (Call("Src.app", 1, 2, format=None), TypeError,
     cannot_convert("format", "NoneType", "PyString"), None),
    (Call("Src.app", -1, 2), OverflowError, None, None),
    (Call("Src.app", 1, 2**32), OverflowError, OUT_OF_RANGE, None),
    (Call("Src.app_encoded", 0), TypeError, cannot_convert("codec", "int", "Codec"), None),
    (Call("Src.app_encoded", "H264"), TypeError, cannot_convert("codec", "str", "Codec"), None),
    (Call("Src.app_image", "png"), TypeError, cannot_convert("format", "str", "ImageFormat"), None),
    (Call("Src.app_image", None), TypeError,
     cannot_convert("format", "NoneType", "ImageFormat"), None),
    (Call("Src.app_image", Codec.H264), TypeError,
     cannot_convert("format", "Codec", "ImageFormat"), None),
    (Call("Src.file", "f", -1), OverflowError, None, None),
    (Call("Src.file", "f", 2**64), OverflowError, None, None),
    (Call("Src.file", "f", 1.0), TypeError, None, "start_ns"),
    (Call("Src.images", "d", 30, "5"), TypeError, None, "start_ns"),
    (Call("Src.images", "d", -30), OverflowError, None, None),
    (Call("Src.display", None), TypeError, None, "monitor_index"),
    (Call("Sink.whip", "e", token=1), TypeError, cannot_convert("token", "int", "PyString"), None),
    (Call("Sink.whip", "e", stun_server=b"s"), TypeError,
     cannot_convert("stun_server", "bytes", "PyString"), None),
    (Call("Sink.file", None), TypeError, cannot_convert("location", "NoneType", "PyString"), None),
    (Call("Sink.app", format=1), TypeError, cannot_convert("format", "int", "PyString"), None),
]


@pytest.mark.parametrize("call, exc, message, prefix_name", FACTORY_ERRORS, ids=call_id)
def test_factory_argument_errors(call, exc, message, prefix_name):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if prefix_name is not None:
        assert str(info.value).startswith(f"argument '{prefix_name}': ")


@pytest.mark.parametrize(
    "resolution, message",
    [
        ("1280x", "Invalid height in resolution '1280x'"),
        ("x720", "Invalid width in resolution 'x720'"),
        (" x720 ", "Invalid width in resolution ' x720 '"),
        ("0x720", "Invalid resolution '0x720'. Width and height must be positive."),
        ("1280\u00d7720",
         "Invalid resolution '1280\u00d7720'. Expected format WIDTHxHEIGHT (e.g., 1280x720)."),
        ("", "Invalid resolution ''. Expected format WIDTHxHEIGHT (e.g., 1280x720)."),
        ("4294967296x1", "Invalid width in resolution '4294967296x1'"),
    ],
)
def test_camera_refuses_bad_resolution_with_the_parse_message(resolution, message):
    with pytest.raises(RuntimeError) as info:
        Src.camera(0, resolution)
    # The module's own RuntimeError: no kind of the runtime's errors.
    assert type(info.value) is vv.Error
    assert str(info.value) == message


@pytest.mark.parametrize("resolution", [" 1280x720", "640X480", "+1920x+1080", "\u00a01x1\n"])
def test_camera_accepts_good_resolution(resolution):
    assert type(Src.camera(resolution=resolution)) is Src


def test_text_with_lone_surrogate_is_refused():
    with pytest.raises(UnicodeEncodeError):
        Src.rtsp("rtsp://\ud800")


# Every text that reaches GStreamer, a file name or an HTTP request: a NUL would cut it short.
NUL_TEXTS = [
    (Call("Src.rtsp", "rtsp://cam\0/x"), "url"),
    (Call("Src.custom", "videotestsrc\0 ! fakesink"), "description"),
    (Call("Src.app", 4, 4, "RGB\0"), "format"),
    (Call("Src.file", "clip\0.mov"), "location"),
    (Call("Src.images", "frames\0", 30), "path"),
    (Call("Src.camera", resolution="1280x720\0"), "resolution"),
    (Call("Sink.whip", "http://127.0.0.1\0/whip"), "endpoint"),
    (Call("Sink.whip", "http://127.0.0.1/whip", token="secret\0"), "token"),
    (Call("Sink.whip", "http://127.0.0.1/whip", stun_server="stun://s\0"), "stun_server"),
    (Call("Sink.udp_rtp", "127.0.0.1\0", 5000), "host"),
    (Call("Sink.udp_mpegts", "127.0.0.1\0", 5000), "host"),
    (Call("Sink.file", "clip\0.mov"), "location"),
    (Call("Sink.app", "RGB\0"), "format"),
    (Call("StreamOptions", resolution="1280x720\0"), "resolution"),
]


@pytest.mark.parametrize("call, name", NUL_TEXTS, ids=[str(c) for c, _ in NUL_TEXTS])
def test_text_with_nul_is_refused_naming_the_argument(call, name):
    with pytest.raises(ValueError, match=f"^argument '{name}': "):
        call()


def test_assigned_text_with_nul_is_refused():
    options = StreamOptions(resolution="640x480")
    with pytest.raises(ValueError, match="^argument 'resolution': "):
        options.resolution = "1280x720\0"
    assert options.resolution == "640x480"


# --- option classes: defaults, round trips, conversion -----------------------------------------

STREAM_OPTION_DEFAULTS = {
    "codec": Codec.H264,
    "bitrate": 4000,
    "resolution": None,
    "overlay": False,
    "fps": None,
    "keyframe_interval": 30,
    "flip": None,
    "crop": None,
    "reconnect": None,
    "transcode": False,
    "congestion_control": True,
    "encoder_profile": EncoderProfile.LowLatency,
}


def same(read, expected):
    """Equal by value, and of the expected type (so 1 is not taken for True, nor 2 for 2.0)."""
    if isinstance(expected, (Crop, ReconnectOptions)):
        return type(read) is type(expected) and snapshot(read) == snapshot(expected)
    return type(read) is type(expected) and read == expected


def snapshot(obj):
    names = {Crop: ["top", "bottom", "left", "right"],
             ReconnectOptions: ["retry_delay_s", "max_retries", "disconnect_grace_s"]}[type(obj)]
    return {n: getattr(obj, n) for n in names}


@pytest.mark.parametrize(
    "options", [StreamOptions(), StreamOptions(codec=None, encoder_profile=None)]
)
def test_stream_options_defaults(options):
    for name, expected in STREAM_OPTION_DEFAULTS.items():
        assert same(getattr(options, name), expected), name


def test_other_defaults():
    assert snapshot(Crop()) == {"top": 0, "bottom": 0, "left": 0, "right": 0}
    r = ReconnectOptions()
    assert snapshot(r) == {"retry_delay_s": 2.0, "max_retries": None, "disconnect_grace_s": 2.0}
    assert type(r.retry_delay_s) is float


def test_constructors_take_every_argument_by_position():
    crop = Crop(1, 2, 3, 4)
    assert snapshot(crop) == {"top": 1, "bottom": 2, "left": 3, "right": 4}
    reconnect = ReconnectOptions(0.5, 7, 9)
    assert snapshot(reconnect) == {
        "retry_delay_s": 0.5, "max_retries": 7, "disconnect_grace_s": 9.0
    }
    o = StreamOptions(Codec.H265, 3000, "garbage", True, 25, 60, FlipMode.Rotate90, crop,
                      reconnect, True, False, EncoderProfile.HighQuality)
    expected = {
        "codec": Codec.H265,
        "bitrate": 3000,
        "resolution": "garbage",  # parsed only when a stream opens
        "overlay": True,
        "fps": 25,
        "keyframe_interval": 60,
        "flip": FlipMode.Rotate90,
        "crop": Crop(1, 2, 3, 4),
        "reconnect": ReconnectOptions(0.5, 7, 9.0),
        "transcode": True,
        "congestion_control": False,
        "encoder_profile": EncoderProfile.HighQuality,
    }
    for name, value in expected.items():
        assert same(getattr(o, name), value), name


# (factory, attribute, value assigned, value read back)
ROUND_TRIPS = [
    (StreamOptions, "codec", Codec.AV1, Codec.AV1),
    (StreamOptions, "bitrate", 0, 0),
    (StreamOptions, "bitrate", 4294967295, 4294967295),
    (StreamOptions, "bitrate", Index(12), 12),
    (StreamOptions, "bitrate", np.uint16(7), 7),
    (StreamOptions, "bitrate", True, 1),
    (StreamOptions, "resolution", "640x480", "640x480"),
    (StreamOptions, "resolution", "not a size", "not a size"),
    (StreamOptions, "resolution", Text("1x1"), "1x1"),
    (StreamOptions, "resolution", None, None),
    (StreamOptions, "overlay", True, True),
    (StreamOptions, "overlay", np.bool_(True), True),
    (StreamOptions, "fps", 0, 0),
    (StreamOptions, "fps", None, None),
    (StreamOptions, "keyframe_interval", 1, 1),
    (StreamOptions, "flip", FlipMode.Rotate270, FlipMode.Rotate270),
    (StreamOptions, "flip", None, None),
    (StreamOptions, "crop", Crop(top=8), Crop(8, 0, 0, 0)),
    (StreamOptions, "crop", None, None),
    (StreamOptions, "reconnect", ReconnectOptions(max_retries=3), ReconnectOptions(2.0, 3, 2.0)),
    (StreamOptions, "reconnect", None, None),
    (StreamOptions, "transcode", True, True),
    (StreamOptions, "congestion_control", False, False),
    (StreamOptions, "encoder_profile", EncoderProfile.Balanced, EncoderProfile.Balanced),
    (ReconnectOptions, "retry_delay_s", 3, 3.0),
    (ReconnectOptions, "retry_delay_s", -1.5, -1.5),
    (ReconnectOptions, "retry_delay_s", float("inf"), float("inf")),
    (ReconnectOptions, "retry_delay_s", Floaty(), 1.25),
    (ReconnectOptions, "disconnect_grace_s", np.float32(0.5), 0.5),
    (ReconnectOptions, "disconnect_grace_s", Index(4), 4.0),
    (ReconnectOptions, "max_retries", 0, 0),
    (ReconnectOptions, "max_retries", None, None),
    (Crop, "top", 4294967295, 4294967295),
    (Crop, "left", Index(3), 3),
]


@pytest.mark.parametrize("make, name, value, expected", ROUND_TRIPS)
def test_attribute_assignment_and_constructor_convert_alike(make, name, value, expected):
    obj = make()
    setattr(obj, name, value)
    assert same(getattr(obj, name), expected)
    assert same(getattr(make(**{name: value}), name), expected)


# (factory, attribute, bad value, exception, exact message or None when only the prefix is fixed)
CONVERSION_ERRORS = [
    (StreamOptions, "bitrate", -1, OverflowError, None),
    (StreamOptions, "bitrate", 2**32, OverflowError, OUT_OF_RANGE),
    (StreamOptions, "bitrate", 2**100, OverflowError, OUT_OF_RANGE),
    (StreamOptions, "bitrate", "4000", TypeError, None),
    (StreamOptions, "bitrate", 4000.0, TypeError, None),
    (StreamOptions, "bitrate", None, TypeError, None),
    (StreamOptions, "keyframe_interval", Index(-3), OverflowError, None),
    (StreamOptions, "fps", 2**32, OverflowError, OUT_OF_RANGE),
    (StreamOptions, "fps", 30.0, TypeError, None),
    (StreamOptions, "overlay", 1, TypeError, cannot_convert("overlay", "int", "PyBool")),
    (StreamOptions, "overlay", 0, TypeError, cannot_convert("overlay", "int", "PyBool")),
    (StreamOptions, "overlay", None, TypeError, cannot_convert("overlay", "NoneType", "PyBool")),
    (StreamOptions, "transcode", "yes", TypeError, cannot_convert("transcode", "str", "PyBool")),
    (StreamOptions, "congestion_control", np.int64(1), TypeError,
     cannot_convert("congestion_control", "int64", "PyBool")),
    (StreamOptions, "resolution", 720, TypeError, cannot_convert("resolution", "int", "PyString")),
    (StreamOptions, "resolution", b"1x1", TypeError,
     cannot_convert("resolution", "bytes", "PyString")),
    (StreamOptions, "codec", 0, TypeError, cannot_convert("codec", "int", "Codec")),
    (StreamOptions, "codec", "H264", TypeError, cannot_convert("codec", "str", "Codec")),
    (StreamOptions, "codec", EncoderProfile.LowLatency, TypeError,
     cannot_convert("codec", "EncoderProfile", "Codec")),
    (StreamOptions, "flip", 2, TypeError, cannot_convert("flip", "int", "FlipMode")),
    (StreamOptions, "flip", Codec.H264, TypeError, cannot_convert("flip", "Codec", "FlipMode")),
    (StreamOptions, "crop", (1, 2, 3, 4), TypeError, cannot_convert("crop", "tuple", "Crop")),
    (StreamOptions, "crop", ReconnectOptions(), TypeError,
     cannot_convert("crop", "ReconnectOptions", "Crop")),
    (StreamOptions, "reconnect", Crop(), TypeError,
     cannot_convert("reconnect", "Crop", "ReconnectOptions")),
    (StreamOptions, "reconnect", True, TypeError,
     cannot_convert("reconnect", "bool", "ReconnectOptions")),
    (StreamOptions, "encoder_profile", 1, TypeError,
     cannot_convert("encoder_profile", "int", "EncoderProfile")),
    (ReconnectOptions, "retry_delay_s", "2.0", TypeError, None),
    (ReconnectOptions, "retry_delay_s", None, TypeError, None),
    (ReconnectOptions, "disconnect_grace_s", [1.0], TypeError, None),
    (ReconnectOptions, "disconnect_grace_s", 10**400, OverflowError, None),
    (ReconnectOptions, "max_retries", -1, OverflowError, None),
    (ReconnectOptions, "max_retries", 2**32, OverflowError, OUT_OF_RANGE),
    (ReconnectOptions, "max_retries", 1.0, TypeError, None),
    (Crop, "top", -1, OverflowError, None),
    (Crop, "bottom", 2**32, OverflowError, OUT_OF_RANGE),
    (Crop, "right", "8", TypeError, None),
    (Crop, "left", None, TypeError, None),
]


@pytest.mark.parametrize("make, name, value, exc, message", CONVERSION_ERRORS)
def test_conversion_errors_name_the_argument(make, name, value, exc, message):
    with pytest.raises(exc) as info:
        make(**{name: value})
    assert type(info.value) is exc
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{name}': ")

    # Assignment converts the same way and leaves the stored value unchanged.
    obj = make()
    before = getattr(obj, name)
    with pytest.raises(exc) as info:
        setattr(obj, name, value)
    if message is not None:
        assert str(info.value) == message
    if exc is TypeError:
        assert str(info.value).startswith(f"argument '{name}': ")
    assert same(getattr(obj, name), before)


@pytest.mark.parametrize(
    "name, target", [("codec", "Codec"), ("encoder_profile", "EncoderProfile")]
)
def test_enumeration_fields_take_none_only_in_the_constructor(name, target):
    o = StreamOptions(**{name: None})
    assert same(getattr(o, name), STREAM_OPTION_DEFAULTS[name])
    with pytest.raises(TypeError) as info:
        setattr(o, name, None)
    assert str(info.value) == cannot_convert(name, "NoneType", target)
    assert same(getattr(o, name), STREAM_OPTION_DEFAULTS[name])


ALL_ATTRIBUTES = [(StreamOptions, n) for n in STREAM_OPTION_DEFAULTS] + [
    (ReconnectOptions, n) for n in ("retry_delay_s", "max_retries", "disconnect_grace_s")
] + [(Crop, n) for n in ("top", "bottom", "left", "right")]


@pytest.mark.parametrize("make, name", ALL_ATTRIBUTES)
def test_deleting_an_attribute_is_refused(make, name):
    obj = make()
    before = getattr(obj, name)
    with pytest.raises(AttributeError) as info:
        delattr(obj, name)
    assert str(info.value) == "can't delete attribute"
    assert same(getattr(obj, name), before)


def test_option_objects_take_no_new_attributes():
    for obj in (StreamOptions(), ReconnectOptions(), Crop()):
        with pytest.raises(AttributeError):
            obj.bitrat = 1


# --- copies -----------------------------------------------------------------------------------

def test_reading_crop_returns_a_copy():
    o = StreamOptions()
    o.crop = Crop(top=8)
    read = o.crop
    read.top = 100
    assert o.crop.top == 8
    assert o.crop is not o.crop


def test_assigned_and_constructed_nested_values_are_copies():
    crop, reconnect = Crop(top=8), ReconnectOptions(max_retries=1)
    o = StreamOptions(crop=crop, reconnect=reconnect)
    crop.top, reconnect.max_retries = 9, 2
    assert (o.crop.top, o.reconnect.max_retries) == (8, 1)
    o.crop, o.reconnect = crop, reconnect
    crop.top, reconnect.max_retries = 10, 3
    assert (o.crop.top, o.reconnect.max_retries) == (9, 2)


def test_reading_reconnect_returns_a_copy():
    o = StreamOptions(reconnect=ReconnectOptions())
    read = o.reconnect
    read.retry_delay_s = 9.5
    read.max_retries = 4
    assert snapshot(o.reconnect) == {"retry_delay_s": 2.0, "max_retries": None,
                                     "disconnect_grace_s": 2.0}


@pytest.mark.parametrize("name", ["codec", "flip", "encoder_profile"])
def test_reading_an_enumeration_field_returns_a_new_member(name):
    o = StreamOptions(flip=FlipMode.Vertical)
    assert getattr(o, name) is not getattr(o, name)
    assert getattr(o, name) == getattr(o, name)


# --- enumerations -------------------------------------------------------------------------------

MEMBERS = [
    (Codec, "H264", 0), (Codec, "H265", 1), (Codec, "AV1", 2),
    (FlipMode, "Horizontal", 0), (FlipMode, "Vertical", 1), (FlipMode, "Rotate90", 2),
    (FlipMode, "Rotate180", 3), (FlipMode, "Rotate270", 4),
    (ImageFormat, "Jpeg", 0), (ImageFormat, "Png", 1),
    (EncoderProfile, "LowLatency", 0), (EncoderProfile, "Balanced", 1),
    (EncoderProfile, "HighQuality", 2),
]
ENUMS = [Codec, FlipMode, ImageFormat, EncoderProfile]


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_member_text_value_and_equality(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert repr(member) == str(member) == f"{cls.__name__}.{name}"
    assert int(member) == value and type(int(member)) is int
    assert member == value and value == member
    assert not (member != value)
    assert member == getattr(cls, name)
    for other_name, other_value in [(n, v) for c, n, v in MEMBERS if c is cls and n != name]:
        other = getattr(cls, other_name)
        assert member != other and not (member == other)
        assert member != other_value and not (member == other_value)


@pytest.mark.parametrize("cls", ENUMS, ids=lambda c: c.__name__)
def test_members_are_class_attributes_read_afresh(cls):
    names = [n for c, n, _ in MEMBERS if c is cls]
    for name in names:
        assert name in dir(cls)
        assert getattr(cls, name) is not getattr(cls, name)
    # Reachable from a member too, like any class attribute.
    member = getattr(cls, names[0])
    assert getattr(member, names[-1]) == getattr(cls, names[-1])


@pytest.mark.parametrize("other", ["AV1", 2.0, None, [2], FlipMode.Rotate90, ImageFormat.Png])
def test_comparison_with_anything_else_is_not_implemented(other):
    member = Codec.AV1
    assert member.__eq__(other) is NotImplemented
    assert member.__ne__(other) is NotImplemented
    assert (member == other) is False
    assert (member != other) is True


def test_equality_with_large_and_bool_ints():
    assert Codec.AV1 != 2**70 and not (Codec.AV1 == 2**70)
    assert (Codec.H264 == False) and (Codec.H265 == True)  # bool is an int
    assert Codec.H264 != -1


@pytest.mark.parametrize("op", ["__lt__", "__le__", "__gt__", "__ge__"])
def test_ordering_is_not_implemented(op):
    assert getattr(Codec.H264, op)(Codec.H265) is NotImplemented
    assert getattr(Codec.H264, op)(1) is NotImplemented


@pytest.mark.parametrize(
    "compare",
    [lambda: Codec.H264 < Codec.H265, lambda: Codec.H264 <= Codec.H264,
     lambda: FlipMode.Rotate90 > 1, lambda: 2 >= EncoderProfile.HighQuality,
     lambda: sorted([ImageFormat.Png, ImageFormat.Jpeg])],
)
def test_ordering_raises_type_error(compare):
    with pytest.raises(TypeError):
        compare()


@pytest.mark.parametrize("cls, name, _", MEMBERS)
def test_members_are_unhashable(cls, name, _):
    member = getattr(cls, name)
    with pytest.raises(TypeError):
        hash(member)
    with pytest.raises(TypeError):
        {member}
    with pytest.raises(TypeError):
        {member: 1}


def test_module_exports_the_value_classes():
    for name in ["Crop", "StreamOptions", "ReconnectOptions", "Codec", "EncoderProfile",
                 "ImageFormat", "FlipMode", "Src", "Sink"]:
        assert name in vv.__all__
        assert getattr(vv, name).__module__ == "vantrel_video"
