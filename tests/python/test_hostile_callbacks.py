"""Python code that the binding runs while it converts a value (an
``__index__``, a ``to_dict()``, an ``isoformat()``) may change or empty the
container being converted. Each entry point must then give a clean result or
a clean exception, never read freed memory or crash.

Each case runs in a child interpreter, so that a crash is one failed row
rather than the end of the run; under make test-sanitize-binding the child
inherits the sanitizer, which reports any read of freed memory."""

import subprocess
import sys
import textwrap

import pytest

# What every case can use: a hook that empties or shrinks the container it
# was put in, once, and then behaves.
PRELUDE = textwrap.dedent(
    """
    import gc
    import quelm
    from quelm import NativeQueue, NativeSerde, TaskScheduler, PyExecutionGraph, MetricsCollector

    class Hook:
        def __init__(self, target, action="clear", value=1):
            self.target, self.action, self.value, self.fired = target, action, value, False
        def fire(self):
            if not self.fired:
                self.fired = True
                if self.action == "clear":
                    self.target.clear()
                elif self.action == "shrink":
                    del self.target[1:]
                elif self.action == "grow":
                    self.target.extend(range(100))
                gc.collect()
        def __index__(self):
            self.fire()
            return self.value
        def __float__(self):
            self.fire()
            return float(self.value)
        def to_dict(self):
            self.fire()
            return {"v": self.value}
        def isoformat(self):
            self.fire()
            return "2020-01-01"

    def outcome(call):
        # A clean exception: an ordinary error, or the engine's internal
        # fault (a container changed under a walk), after which the
        # process goes on.
        try:
            call()
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as exc:
            return type(exc).__name__
        return "ok"
    """
)

CASES = {
    # The job queue reads a list payload item by item.
    "queue payload, item empties the list": """
        payload = [1, 2, 3]
        payload[1] = Hook(payload)
        print(outcome(lambda: NativeQueue().enqueue("j", "q", "c", payload)))
    """,
    "queue payload, item shrinks the list": """
        payload = [1, 2, 3, 4]
        payload[0] = Hook(payload, "shrink")
        print(outcome(lambda: NativeQueue().enqueue("j", "q", "c", payload)))
    """,
    "queue payload, item grows the list": """
        payload = [1, 2]
        payload[0] = Hook(payload, "grow")
        print(outcome(lambda: NativeQueue().enqueue("j", "q", "c", payload)))
    """,
    # The serializer walks lists and dicts and calls to_dict()/isoformat().
    "serialize, to_dict empties the enclosing list": """
        data = [1, None, 3]
        data[1] = Hook(data)
        for fmt in ("json", "msgpack", "cbor", "protobuf"):
            print(fmt, outcome(lambda: NativeSerde().serialize(data, fmt)))
    """,
    "serialize, to_dict empties the enclosing dict": """
        data = {"a": 1, "b": None, "c": 3}
        data["b"] = Hook(data)
        for fmt in ("json", "msgpack", "cbor", "protobuf"):
            print(fmt, outcome(lambda: NativeSerde().serialize(data, fmt)))
    """,
    "serialize, the only reference to the value is the dict it empties": """
        for fmt in ("json", "msgpack", "cbor", "protobuf"):
            data = {"a": None}
            data["a"] = Hook(data)
            print(fmt, outcome(lambda: NativeSerde().serialize(data, fmt)))
    """,
    "serialize, isoformat look-alike empties the list": """
        data = [None, 2]
        data[0] = Hook(data)
        print(outcome(lambda: NativeSerde().serialize(data, "json")))
    """,
    # The scheduler copies the call's arguments.
    "scheduler, argument whose index empties the args list": """
        scheduler = TaskScheduler(1)
        args = [1, 2]
        args[0] = Hook(args)
        print(outcome(lambda: scheduler.submit(print, args)))
        scheduler.shutdown()
    """,
    # Metrics read integers.
    "metrics, counters from __index__": """
        metrics = MetricsCollector()
        box = [0]
        print(outcome(lambda: metrics.increment_event_loop_lag(Hook(box))))
        print(outcome(lambda: metrics.push("GET", "/", Hook(box, value=200), Hook(box, value=5))))
    """,
    # The graph copies a header dict.
    "graph, middleware headers emptied while read": """
        graph = PyExecutionGraph()
        headers = {"a": "1", "b": "2"}
        print(outcome(lambda: graph.add_middleware_node("m", "m", headers)))
    """,
}


@pytest.mark.parametrize("name", list(CASES))
def test_hostile_hook_gives_a_clean_result_or_exception(name):
    code = PRELUDE + textwrap.dedent(CASES[name])
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, f"exit {run.returncode}\n{run.stdout}\n{run.stderr[-3000:]}"
    assert "AddressSanitizer" not in run.stderr and "runtime error" not in run.stderr, run.stderr[-3000:]
    assert run.stdout.strip(), run.stderr[-3000:]
