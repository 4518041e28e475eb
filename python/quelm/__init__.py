"""Quelm: a native HTTP engine and native services for Python web applications."""

from quelm._cli import serve
from quelm._errors import ClientDisconnected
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

__all__ = [
    "ClientDisconnected",
    "MetricsCollector",
    "NativeExecutor",
    "NativeQueue",
    "NativeSerde",
    "PyCancellationToken",
    "PyExecutionGraph",
    "QuelmBuffer",
    "QuelmEngine",
    "TaskScheduler",
    "init_logging",
    "serve",
]
