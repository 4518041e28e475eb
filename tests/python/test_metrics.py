"""MetricsCollector: the span ring, its dict shape, the process-wide counters."""

import json
import subprocess
import sys
import textwrap

import pytest

from quelm._quelm_engine import MetricsCollector

CEILING = 2**64 - 1

COUNTERS = [
    ("event_loop_lag_ns", "increment_event_loop_lag"),
    ("database_wait_time_ns", "increment_database_wait_time"),
    ("scheduling_latency_ns", "increment_scheduling_latency"),
    ("serialization_time_ns", "increment_serialization_time"),
]


@pytest.fixture
def collector():
    return MetricsCollector()


def test_new_collector_is_empty(collector):
    assert collector.buffered == 0
    assert collector.capacity == 10000
    assert collector.tail() == []
    assert collector.drain() == []


def test_span_dict_shape(collector):
    collector.push("GET", "/api/users", 200, 45123)
    [span] = collector.tail()
    assert list(span) == ["method", "path", "status", "latency_ns", "latency_ms"]
    assert span == {
        "method": "GET",
        "path": "/api/users",
        "status": 200,
        "latency_ns": 45123,
        "latency_ms": 45123 / 1000000.0,
    }
    assert span["latency_ms"] == 0.045123


def test_ring_keeps_the_newest_10000(collector):
    for i in range(10001):
        collector.push("GET", f"/p/{i}", 200, i)
    assert collector.buffered == 10000
    assert [s["path"] for s in collector.tail(1)] == ["/p/10000"]
    spans = collector.drain()
    assert len(spans) == 10000
    assert spans[0]["path"] == "/p/1"
    assert collector.buffered == 0
    assert collector.drain() == []


def test_tail_bounds(collector):
    for i in range(3):
        collector.push("POST", f"/{i}", 201, i)
    assert collector.tail(0) == []
    assert [s["path"] for s in collector.tail(50)] == ["/0", "/1", "/2"]
    assert [s["path"] for s in collector.tail(n=2)] == ["/1", "/2"]
    assert len(collector.tail()) == 3
    assert collector.buffered == 3


def test_extreme_values_round_trip(collector):
    collector.push(method="X", path="", status=65535, latency_ns=2**64 - 1)
    [span] = collector.drain()
    assert span["status"] == 65535
    assert span["latency_ns"] == 2**64 - 1
    assert span["latency_ms"] == float(2**64 - 1) / 1000000.0


@pytest.mark.parametrize(
    "args, exc, message",
    [
        (("GET", "/", 70000, 1), OverflowError, "argument 'status': 70000 is out of range for an unsigned 16-bit integer"),
        (("GET", "/", -1, 1), OverflowError, "argument 'status': -1 is out of range for an unsigned 16-bit integer"),
        (("GET", "/", 200, -1), OverflowError, "argument 'latency_ns': -1 is out of range for an unsigned 64-bit integer"),
        (("GET", "/", 200, 2**64), OverflowError, None),
        ((1, "/", 200, 1), TypeError, "argument 'method': 'int' object cannot be converted to 'str'"),
        (("GET", None, 200, 1), TypeError, "argument 'path': 'NoneType' object cannot be converted to 'str'"),
        (("GET", "/", "200", 1), TypeError, "argument 'status': 'str' object cannot be interpreted as an integer"),
        (("GET", "/", 200.0, 1), TypeError, "argument 'status': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_push_argument_errors(collector, args, exc, message):
    with pytest.raises(exc) as info:
        collector.push(*args)
    if message:
        assert str(info.value) == message
    assert collector.buffered == 0


@pytest.mark.parametrize("n, exc", [(-1, OverflowError), ("3", TypeError)])
def test_tail_argument_errors(collector, n, exc):
    with pytest.raises(exc, match="argument 'n'"):
        collector.tail(n)


def test_collectors_made_from_python_do_not_share_spans():
    a, b = MetricsCollector(), MetricsCollector()
    a.push("GET", "/", 200, 1)
    assert b.buffered == 0


@pytest.mark.parametrize("getter, increment", COUNTERS)
def test_counters_are_process_wide(getter, increment):
    a, b = MetricsCollector(), MetricsCollector()
    start = getattr(b, getter)
    assert getattr(a, increment)(5) is None
    assert getattr(b, getter) == min(start + 5, CEILING)
    with pytest.raises(OverflowError, match="argument 'amt'"):
        getattr(a, increment)(-1)
    with pytest.raises(TypeError, match="argument 'amt'"):
        getattr(a, increment)("1")


# A saturated counter stays at the ceiling for the rest of its process, so
# these run in a child each: (additions in turn, the reading after each).
SATURATION_CASES = [
    ([2**64 - 1, 2], [2**64 - 1, 2**64 - 1]),
    ([2**64 - 3, 1, 1, 1, 1], [2**64 - 3, 2**64 - 2, 2**64 - 1, 2**64 - 1, 2**64 - 1]),
    ([2**63, 2**63, 0], [2**63, 2**64 - 1, 2**64 - 1]),
    ([2**64 - 1, 2**64 - 1], [2**64 - 1, 2**64 - 1]),
]

SATURATION_CHILD = """
    import json, sys
    from quelm._quelm_engine import MetricsCollector
    counters, additions = json.loads(sys.argv[1])
    collector = MetricsCollector()
    readings = {}
    for getter, increment in counters:
        for amount in additions:
            getattr(collector, increment)(amount)
            readings.setdefault(getter, []).append(getattr(MetricsCollector(), getter))
    print(json.dumps(readings))
"""


@pytest.mark.parametrize("additions, readings", SATURATION_CASES)
def test_counters_saturate_and_never_wrap(additions, readings):
    argument = json.dumps([COUNTERS, additions])
    code = f"import sys; sys.argv[1:] = [{argument!r}]\n" + textwrap.dedent(SATURATION_CHILD)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {getter: readings for getter, _ in COUNTERS}


def test_docstrings():
    assert MetricsCollector.__doc__.startswith("Native nanosecond-resolution metrics collector exposed to Python.")
    assert MetricsCollector.push.__doc__.startswith("Push a span into the ring buffer.")
    assert MetricsCollector.tail.__doc__ == "Peek at the last *n* spans without draining the buffer."
    assert MetricsCollector.drain.__doc__ == (
        "Drain all spans from the ring buffer, returning them as a list of dicts.\n\nAfter this call the buffer is empty."
    )
    assert MetricsCollector.buffered.__doc__ == "Number of spans currently buffered."
    assert MetricsCollector.capacity.__doc__ == "Maximum ring buffer capacity."
    for getter, increment in COUNTERS:
        assert getattr(MetricsCollector, getter).__doc__ is None
        assert getattr(MetricsCollector, increment).__doc__ is None


def test_constructor_takes_no_arguments():
    with pytest.raises(TypeError):
        MetricsCollector(1)
