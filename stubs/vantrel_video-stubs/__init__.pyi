# SPDX-License-Identifier: MIT
# Type stubs of the compiled module vantrel_video. Kept in step with the module by
# tests/python/test_api_surface.py.
import sys
from types import TracebackType
from typing import Any, ClassVar, Generic, Literal, SupportsFloat, SupportsIndex, TypeVar, final

if sys.version_info >= (3, 12):
    from collections.abc import Buffer
else:
    from typing_extensions import Buffer

__all__ = [
    "EncodedFrame",
    "Frame",
    "Crop",
    "StreamOptions",
    "ReconnectOptions",
    "Stream",
    "FrameIterator",
    "Codec",
    "EncoderProfile",
    "ImageFormat",
    "FlipMode",
    "Src",
    "IceServer",
    "Sink",
    "h264_encoder",
    "Error",
    "GstInitError",
    "BuildError",
    "ConfigError",
    "PipelineError",
    "WhipNegotiationError",
    "NotPlayingError",
    "ClosedWhileOpeningError",
]

__version__: str

class Error(RuntimeError):
    """Base of the module's errors; a RuntimeError."""

class GstInitError(Error):
    """GStreamer could not be initialised."""

class BuildError(Error):
    """The pipeline could not be built."""

class ConfigError(Error):
    """The stream's configuration cannot work (the sink list, say)."""

class PipelineError(Error):
    """The running pipeline failed."""

class WhipNegotiationError(Error):
    """A WHIP sink could not negotiate its session."""

class NotPlayingError(Error):
    """The pipeline did not reach (or leave) the playing state."""

class ClosedWhileOpeningError(Error):
    """close() ended an open() that was still under way."""

@final
class EncodedFrame:
    """An encoded access unit returned by Stream.recv_encoded."""
    @property
    def data(self) -> bytes: ...
    @property
    def timestamp_ns(self) -> int | None: ...
    @property
    def timestamp_source(self) -> Literal["capture", "sender_report", "arrival"] | None: ...

@final
class Frame:
    """A raw video frame returned by Stream.recv_frame; a read-only buffer without a copy."""
    @property
    def data(self) -> bytes: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def format(self) -> str: ...
    @property
    def timestamp_ns(self) -> int | None: ...
    @property
    def timestamp_source(self) -> Literal["capture", "sender_report", "arrival"] | None: ...
    if sys.version_info >= (3, 12):
        def __buffer__(self, flags: int, /) -> memoryview: ...

class Crop:
    """Pixels removed from each edge of the video."""
    def __init__(
        self,
        top: SupportsIndex = 0,
        bottom: SupportsIndex = 0,
        left: SupportsIndex = 0,
        right: SupportsIndex = 0,
    ) -> None: ...
    top: int
    bottom: int
    left: int
    right: int

class StreamOptions:
    """Processing and encoding options of a stream (bitrate in kbit/s)."""
    def __init__(
        self,
        codec: Codec | None = None,
        bitrate: SupportsIndex = 4000,
        resolution: str | None = None,
        overlay: bool = False,
        fps: SupportsIndex | None = None,
        keyframe_interval: SupportsIndex = 30,
        flip: FlipMode | None = None,
        crop: Crop | None = None,
        reconnect: ReconnectOptions | None = None,
        transcode: bool = False,
        congestion_control: bool = True,
        encoder_profile: EncoderProfile | None = None,
    ) -> None: ...
    codec: Codec
    bitrate: int
    resolution: str | None
    overlay: bool
    fps: int | None
    keyframe_interval: int
    flip: FlipMode | None
    crop: Crop | None
    reconnect: ReconnectOptions | None
    transcode: bool
    congestion_control: bool
    encoder_profile: EncoderProfile

class ReconnectOptions:
    """How a stream recovers from failures (delays in seconds)."""
    def __init__(
        self,
        retry_delay_s: SupportsFloat = 2.0,
        max_retries: SupportsIndex | None = None,
        disconnect_grace_s: SupportsFloat = 2.0,
    ) -> None: ...
    retry_delay_s: float
    max_retries: int | None
    disconnect_grace_s: float

class Stream:
    """A video stream from one source to one sink or a list of sinks."""
    def __init__(
        self, src: Src, sink: Sink | list[Sink], options: StreamOptions | None = None
    ) -> None: ...
    @property
    def is_open(self) -> bool: ...
    def open(self) -> None: ...
    def run(self, seconds: SupportsFloat | None = None) -> None: ...
    def close(self) -> None: ...
    def restart(self) -> None: ...
    def __enter__(self) -> Stream: ...
    def __exit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
    def send_frame(self, data: bytes, timestamp_ns: int | None = None) -> bool: ...
    def send_buffer(
        self, data: Buffer, timestamp_ns: int | None = None, *, copy: bool = True
    ) -> bool: ...
    def send_encoded(self, data: bytes, timestamp_ns: int | None = None) -> bool: ...
    def recv_frame(self, timeout_ms: int | None = None) -> Frame | None: ...
    def recv_encoded(self, timeout_ms: int | None = None) -> EncodedFrame | None: ...
    async def recv_frame_async(self, timeout_ms: int | None = None) -> Frame | None: ...
    async def recv_encoded_async(self, timeout_ms: int | None = None) -> EncodedFrame | None: ...
    def frames(self, timeout_ms: int | None = None) -> FrameIterator[Frame]: ...
    def encoded_frames(self, timeout_ms: int | None = None) -> FrameIterator[EncodedFrame]: ...
    async def open_async(self) -> None: ...
    async def close_async(self) -> None: ...
    async def run_async(self, seconds: SupportsFloat | None = None) -> None: ...
    async def __aenter__(self) -> Stream: ...
    async def __aexit__(
        self,
        _exc_type: type[BaseException] | None,
        _exc_val: BaseException | None,
        _exc_tb: TracebackType | None,
    ) -> Literal[False]: ...
    def stats(self) -> dict[str, Any]: ...
    def graph(self) -> str: ...

_F = TypeVar("_F", Frame, EncodedFrame)

@final
class FrameIterator(Generic[_F]):
    """The frames of an open stream, for `for` (blocking) and `async for`."""
    def __iter__(self) -> FrameIterator[_F]: ...
    def __next__(self) -> _F: ...
    def __aiter__(self) -> FrameIterator[_F]: ...
    async def __anext__(self) -> _F: ...

@final
class Codec:
    """Video codec of the encoded stream."""
    H264: ClassVar[Codec]
    H265: ClassVar[Codec]
    AV1: ClassVar[Codec]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class EncoderProfile:
    """Trade-off between latency and quality of the encoder settings."""
    LowLatency: ClassVar[EncoderProfile]
    Balanced: ClassVar[EncoderProfile]
    HighQuality: ClassVar[EncoderProfile]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ImageFormat:
    """Format of the images pushed into an app image source."""
    Jpeg: ClassVar[ImageFormat]
    Png: ClassVar[ImageFormat]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class FlipMode:
    """Mirroring or rotation applied to the video."""
    Horizontal: ClassVar[FlipMode]
    Vertical: ClassVar[FlipMode]
    Rotate90: ClassVar[FlipMode]
    Rotate180: ClassVar[FlipMode]
    Rotate270: ClassVar[FlipMode]
    def __int__(self) -> int: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Src:
    """Where the video of a stream comes from; made only by the static methods."""
    @staticmethod
    def test() -> Src: ...
    @staticmethod
    def camera(device_index: SupportsIndex = 0, resolution: str | None = None) -> Src: ...
    @staticmethod
    def rtsp(url: str) -> Src: ...
    @staticmethod
    def udp_rtp(port: SupportsIndex) -> Src: ...
    @staticmethod
    def udp_mpegts(port: SupportsIndex) -> Src: ...
    @staticmethod
    def custom(description: str) -> Src: ...
    @staticmethod
    def app(
        width: SupportsIndex,
        height: SupportsIndex,
        format: str = "RGB",
        auto_timestamp: bool = True,
    ) -> Src: ...
    @staticmethod
    def app_encoded(codec: Codec | None = None) -> Src: ...
    @staticmethod
    def app_image(format: ImageFormat) -> Src: ...
    @staticmethod
    def file(location: str, start_ns: int | None = None) -> Src: ...
    @staticmethod
    def images(path: str, fps: SupportsIndex, start_ns: int | None = None) -> Src: ...
    @staticmethod
    def display(monitor_index: SupportsIndex = 0) -> Src: ...
    @staticmethod
    def whep(
        endpoint: str,
        token: str | None = None,
        stun_server: str | None = None,
        ice_servers: list[IceServer] | None = None,
        relay_only: bool = False,
    ) -> Src: ...

@final
class IceServer:
    """A STUN or TURN server for Sink.whip and Src.whep; the credential never shows in its repr."""
    def __init__(
        self, urls: str | list[str], username: str | None = None, credential: str | None = None
    ) -> None: ...
    @property
    def urls(self) -> list[str]: ...
    @property
    def username(self) -> str | None: ...
    @property
    def credential(self) -> str | None: ...

@final
class Sink:
    """Where the video of a stream goes; made only by the static methods."""
    @staticmethod
    def whip(
        endpoint: str,
        token: str | None = None,
        stun_server: str | None = None,
        ice_servers: list[IceServer] | None = None,
        relay_only: bool = False,
    ) -> Sink: ...
    @staticmethod
    def udp_rtp(host: str, port: SupportsIndex) -> Sink: ...
    @staticmethod
    def udp_mpegts(host: str, port: SupportsIndex) -> Sink: ...
    @staticmethod
    def file(location: str) -> Sink: ...
    @staticmethod
    def fake() -> Sink: ...
    @staticmethod
    def display() -> Sink: ...
    @staticmethod
    def app(format: str = "RGB") -> Sink: ...
    @staticmethod
    def app_encoded() -> Sink: ...

def h264_encoder() -> str: ...
