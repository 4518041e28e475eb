"""Quelm: a native HTTP engine and native services for Python web applications."""

from quelm._cli import serve
from quelm._errors import ClientDisconnected
from quelm._pool import PoolExecutor
from quelm._quelm_engine import (
    MetricsCollector,
    NativeExecutor,
    NativeQueue,
    NativeSerde,
    PyCancellationToken,
    PyExecutionGraph,
    QuelmBuffer,
    QuelmEngine,
    TaskScheduler,
    init_logging,
)
from quelm._serde_errors import DeserializationError, JSONDeserializationError, UnsupportedTypeError
from quelm._version import package_version

__version__ = package_version()

__all__ = [
    "ClientDisconnected",
    "DeserializationError",
    "JSONDeserializationError",
    "MetricsCollector",
    "NativeExecutor",
    "NativeQueue",
    "NativeSerde",
    "PoolExecutor",
    "PyCancellationToken",
    "PyExecutionGraph",
    "QuelmBuffer",
    "QuelmEngine",
    "TaskScheduler",
    "UnsupportedTypeError",
    "__version__",
    "init_logging",
    "serve",
]
