"""Quelm: a native HTTP engine and native services for Python web applications."""

from quelm._quelm_engine import (
    MetricsCollector,
    NativeQueue,
    NativeSerde,
    PyExecutionGraph,
    QuelmBuffer,
    QuelmEngine,
    init_logging,
)

__all__ = [
    "MetricsCollector",
    "NativeQueue",
    "NativeSerde",
    "PyExecutionGraph",
    "QuelmBuffer",
    "QuelmEngine",
    "init_logging",
]
