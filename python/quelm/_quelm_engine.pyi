"""Type stubs for the native extension module."""

import json
from collections.abc import Callable, Sequence
from typing import Any, Literal, NotRequired, TypedDict, final

class Span(TypedDict):
    method: str
    path: str
    status: int
    latency_ns: int
    latency_ms: float

@final
class QuelmEngine:
    def __init__(self) -> None: ...
    def add_route(self, method: str, path: str) -> None: ...
    def _set_drain(self, timeout: float, ends_when_idle: bool) -> None: ...
    def _set_keep_alive(self, timeout: float) -> None: ...
    def _set_proxy(self, proxy_headers: bool, forwarded_allow_ips: str, root_path: str) -> None: ...
    def _set_logging(
        self, level: str | None, access_log: bool, startup_line: bool, server_log_stderr: bool = False
    ) -> None: ...
    def _set_limits(self, response_start_timeout: float | None, max_body_size: int, max_concurrency: int) -> None: ...
    def _set_tls(self, certfile: str, keyfile: str | None) -> None: ...
    def run(
        self,
        app: Any,
        host: str = "0.0.0.0",
        port: int = 8000,
        workers: int = 0,
        sock_fd: int | None = None,
        routing: Literal["native", "app"] = "native",
        ws_max_size: int = 16777216,
        ws_max_queue: int = 64,
        ws_ping_interval: float | None = None,
        ws_ping_timeout: float | None = None,
        ws_per_message_deflate: bool = False,
    ) -> None: ...
    @property
    def metrics(self) -> MetricsCollector: ...
    @property
    def is_running(self) -> bool: ...
    @property
    def route_count(self) -> int: ...

@final
class MetricsCollector:
    def __init__(self) -> None: ...
    def push(self, method: str, path: str, status: int, latency_ns: int) -> None: ...
    def tail(self, n: int = 100) -> list[Span]: ...
    def drain(self) -> list[Span]: ...
    @property
    def buffered(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def event_loop_lag_ns(self) -> int: ...
    @property
    def database_wait_time_ns(self) -> int: ...
    @property
    def scheduling_latency_ns(self) -> int: ...
    @property
    def serialization_time_ns(self) -> int: ...
    def increment_event_loop_lag(self, amt: int) -> None: ...
    def increment_database_wait_time(self, amt: int) -> None: ...
    def increment_scheduling_latency(self, amt: int) -> None: ...
    def increment_serialization_time(self, amt: int) -> None: ...

class SchedulerStats(TypedDict):
    tasks_submitted: int
    tasks_completed: int
    tasks_failed: int
    active_workers: int
    queue_depth: int
    queue_depth_high: int
    queue_depth_normal: int
    queue_depth_low: int

@final
class NativeExecutor:
    def __init__(self, max_workers: int | None = None) -> None: ...
    def run(self, func: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any] | None = None) -> Any: ...

@final
class TaskScheduler:
    def __init__(self, workers: int | None = None) -> None: ...
    def submit(
        self,
        func: Callable[..., Any],
        args: tuple[Any, ...] | None = None,
        kwargs: dict[str, Any] | None = None,
        priority: str = "normal",
    ) -> None: ...
    def stats(self) -> SchedulerStats: ...
    def shutdown(self) -> None: ...

@final
class PyCancellationToken:
    def __init__(self) -> None: ...
    def cancel(self) -> None: ...
    def is_cancelled(self) -> bool: ...

class Job(TypedDict):
    id: str
    queue: str
    job_class: str
    payload: bytes
    priority: int
    status: Literal["pending", "scheduled", "running", "completed", "failed", "retry"]
    attempts: int
    max_attempts: int
    retry_delay: float
    scheduled_at: float
    run_at: NotRequired[float]
    started_at: NotRequired[float]
    completed_at: NotRequired[float]
    failed_at: NotRequired[float]
    error: NotRequired[str]
    trace_id: NotRequired[str]

class EnqueueResult(TypedDict):
    status: Literal["ok", "backpressure", "full"]
    id: str

WatermarkState = Literal["normal", "high", "full"]

class QueueStats(TypedDict):
    queues: dict[str, int]
    processing: int
    dead_letter: int
    completed: int
    scheduled: int
    watermarks: dict[str, WatermarkState]

@final
class NativeQueue:
    """High-performance, channel-backed priority queue exposed to Python."""
    def __init__(
        self,
        capacity: int = 65536,
        hwm_ratio: float = 0.80,
        lwm_ratio: float = 0.20,
        dlq_retention: int = 5000,
        dlq_ttl_secs: int = 0,
    ) -> None: ...
    def configure_queue(
        self,
        queue_name: str,
        capacity: int,
        hwm_ratio: float = 0.80,
        lwm_ratio: float = 0.20,
        dlq_retention: int = 5000,
        dlq_ttl_secs: int = 0,
    ) -> None: ...
    def enqueue(
        self,
        id: str,
        queue: str,
        job_class: str,
        payload: bytes | bytearray | Sequence[int] = ...,
        priority: str = "normal",
        max_attempts: int = 3,
        retry_delay: float = 30.0,
        run_at: float | None = None,
        trace_id: str | None = None,
        attempts: int = 0,
    ) -> EnqueueResult: ...
    def dequeue(self, queues: Sequence[str], count: int = 1) -> list[Job]: ...
    def complete(self, job_id: str) -> bool: ...
    def fail(self, job_id: str, error: str) -> bool: ...
    def size(self, queue_name: str = "default") -> int: ...
    def stats(self) -> QueueStats: ...
    def get_dead_letter(self, queue_name: str = "default", limit: int = 50) -> list[Job]: ...
    def retry_dead_letter(self, job_id: str) -> bool: ...
    def watermark_state(self) -> dict[str, WatermarkState]: ...
    def promote_scheduled(self) -> int: ...
    def purge_expired_dlq(self) -> int: ...
    def queue_backpressure(self, queue_name: str = "default") -> WatermarkState: ...

@final
class NativeSerde:
    """JSON, MessagePack, CBOR and Protocol Buffers from and to Python objects.

    ``format`` is matched by containment after lower-casing: "json",
    "msgpack"/"messagepack", "cbor", "proto"/"protobuf" and their media
    types; any other text selects JSON.

    A value a format cannot carry raises UnsupportedTypeError (a TypeError);
    refused input raises DeserializationError (a ValueError with the byte
    position; JSONDeserializationError, a json.JSONDecodeError, for JSON).
    """
    def __init__(self) -> None: ...
    def serialize(self, data: Any, format: str = "json") -> bytes: ...
    def serialize_to_buffer(self, data: Any, format: str = "json") -> QuelmBuffer: ...
    def deserialize(self, data: bytes, format: str = "json") -> Any: ...
    def serialize_msgpack(self, data: bytes) -> bytes: ...
    def deserialize_msgpack(self, data: bytes) -> bytes: ...
    def get_type_name(self, obj: Any) -> str: ...
    @property
    def pool_size(self) -> int: ...

class UnsupportedTypeError(TypeError, RuntimeError):
    """A value the chosen format cannot carry was given to serialize()."""

class DeserializationError(ValueError, RuntimeError):
    """Input refused by a decoder; ``pos`` is the byte offset of the fault."""
    msg: str
    doc: bytes
    pos: int
    def __init__(self, msg: str, doc: bytes, pos: int) -> None: ...

class JSONDeserializationError(DeserializationError, json.JSONDecodeError):
    """JSON refused by a decoder: a json.JSONDecodeError over the input bytes."""
    doc: bytes  # type: ignore[assignment]
    lineno: int
    colno: int
    def __init__(self, msg: str, doc: bytes, pos: int) -> None: ...

@final
class QuelmBuffer:
    """Serialized output held in a pooled buffer; supports the buffer protocol (read-only)."""
    def to_bytes(self) -> bytes: ...
    def to_memoryview(self) -> memoryview: ...

@final
class PyExecutionGraph:
    def __init__(self) -> None: ...
    def add_query_node(self, id: str, name: str, sql: str) -> None: ...
    def add_format_node(self, id: str, name: str, format_type: str) -> None: ...
    def add_dependency_node(self, id: str, name: str, resolver_type: str) -> None: ...
    def add_middleware_node(self, id: str, name: str, headers: dict[str, str]) -> None: ...
    def add_python_fallback_node(self, id: str, name: str) -> None: ...
    # The first parameter is named "from" (a keyword in Python): pass it
    # positionally, or as **{"from": ...}.
    def add_edge(self, from_: str, to: str, /) -> None: ...
    def add_root(self, id: str) -> None: ...
    def execute(self) -> str: ...

def init_logging(py_debug: bool = False) -> None: ...
