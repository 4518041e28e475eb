"""TaskScheduler, PyCancellationToken and NativeExecutor as Python sees them:
names, text signatures, argument conversion and the stats dictionary."""

import pytest

import quelm
from quelm._quelm_engine import NativeExecutor, PyCancellationToken, TaskScheduler

STATS_KEYS = [
    "tasks_submitted",
    "tasks_completed",
    "tasks_failed",
    "active_workers",
    "queue_depth",
    "queue_depth_high",
    "queue_depth_normal",
    "queue_depth_low",
]

INVALID_PRIORITY = "Invalid priority '{}'. Use: low, normal, high, critical"


@pytest.fixture
def scheduler():
    scheduler = TaskScheduler(1)
    yield scheduler
    scheduler.shutdown()


@pytest.mark.parametrize(
    "cls, methods",
    [
        (TaskScheduler, {"submit", "stats", "shutdown", "_submit_future", "_cancel_queued", "_wait_until_ended"}),
        (PyCancellationToken, {"cancel", "is_cancelled"}),
        (NativeExecutor, {"run"}),
    ],
)
def test_classes_are_named_exported_and_carry_only_their_methods(cls, methods):
    assert getattr(quelm, cls.__name__) is cls
    assert cls.__name__ in quelm.__all__
    assert cls.__module__ == "quelm._quelm_engine"
    # No docstring beyond the text signature.
    assert cls.__doc__ in (None, "")
    assert {name for name in vars(cls) if not name.startswith("__")} == methods


@pytest.mark.parametrize(
    "obj, signature",
    [
        (TaskScheduler, "(workers=None)"),
        (TaskScheduler.submit, '($self, func, args=None, kwargs=None, priority="normal")'),
        (TaskScheduler.stats, "($self)"),
        (TaskScheduler.shutdown, "($self)"),
        (PyCancellationToken, "()"),
        (PyCancellationToken.cancel, "($self)"),
        (PyCancellationToken.is_cancelled, "($self)"),
        (NativeExecutor, "(max_workers=None)"),
        (NativeExecutor.run, "($self, func, args, kwargs=None)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


class Count:
    """An integer by __index__ only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "make",
    [
        lambda: TaskScheduler(),
        lambda: TaskScheduler(None),
        lambda: TaskScheduler(workers=None),
        lambda: TaskScheduler(3),
        lambda: TaskScheduler(workers=2),
        lambda: TaskScheduler(Count(2)),
        lambda: NativeExecutor(),
        lambda: NativeExecutor(None),
        lambda: NativeExecutor(max_workers=2),
        lambda: NativeExecutor(1),
        lambda: NativeExecutor(max_workers=Count(1)),
        lambda: PyCancellationToken(),
    ],
)
def test_accepted_constructions(make):
    made = make()
    if isinstance(made, TaskScheduler):
        made.shutdown()


@pytest.mark.parametrize("cls, name", [(TaskScheduler, "workers"), (NativeExecutor, "max_workers")])
@pytest.mark.parametrize(
    "value, error, message",
    [
        ("2", TypeError, "argument '{name}': 'str' object cannot be interpreted as an integer"),
        (2.0, TypeError, "argument '{name}': 'float' object cannot be interpreted as an integer"),
        ([2], TypeError, "argument '{name}': 'list' object cannot be interpreted as an integer"),
        (-1, OverflowError, "argument '{name}': -1 is out of range for an unsigned 64-bit integer"),
        (2**64, OverflowError, "argument '{name}': 18446744073709551616 is out of range for an unsigned 64-bit integer"),
        (-(2**70), OverflowError, f"argument '{{name}}': {-(2**70)} is out of range for an unsigned 64-bit integer"),
    ],
)
def test_worker_count_conversion_errors(cls, name, value, error, message):
    with pytest.raises(error) as info:
        cls(value)
    assert str(info.value) == message.format(name=name)
    with pytest.raises(error):
        cls(**{name: value})


@pytest.mark.parametrize("cls, name", [(TaskScheduler, "workers"), (NativeExecutor, "max_workers")])
def test_zero_workers_is_refused(cls, name):
    with pytest.raises(ValueError):
        cls(0)
    with pytest.raises(ValueError):
        cls(**{name: 0})


@pytest.mark.parametrize(
    "call",
    [
        lambda: TaskScheduler(1, 2),
        lambda: TaskScheduler(threads=1),
        lambda: NativeExecutor(1, 2),
        lambda: NativeExecutor(workers=1),
        lambda: PyCancellationToken(1),
        lambda: PyCancellationToken(flag=True),
    ],
)
def test_constructor_argument_list_errors(call):
    with pytest.raises(TypeError):
        call()


def test_token_constructor_takes_no_arguments():
    with pytest.raises(TypeError) as info:
        PyCancellationToken(True)
    assert str(info.value) == "PyCancellationToken() takes no arguments"


@pytest.mark.parametrize("written", ["low", "normal", "high", "critical", "LOW", "Normal", "HiGh", "CRITICAL"])
def test_priority_is_case_insensitive(scheduler, written):
    assert scheduler.submit(len, ((),), None, written) is None
    assert scheduler.submit(len, ((),), priority=written) is None
    assert scheduler.stats()["tasks_submitted"] == 2


@pytest.mark.parametrize(
    "written", ["urgent", "HIGHEST", "", " low", "normal ", "Crit", "medium", "lowé", "low\x00", "critical\x00x"]
)
def test_invalid_priority_is_refused_with_the_text_as_written(scheduler, written):
    called = []
    with pytest.raises(RuntimeError) as info:
        scheduler.submit(called.append, (1,), priority=written)
    assert str(info.value) == INVALID_PRIORITY.format(written)
    assert scheduler.stats()["tasks_submitted"] == 0
    assert called == []


@pytest.mark.parametrize("priority, type_name", [(1, "int"), (b"low", "bytes"), (None, "NoneType")])
def test_priority_of_wrong_type_names_the_argument(scheduler, priority, type_name):
    with pytest.raises(TypeError) as info:
        scheduler.submit(len, ((),), priority=priority)
    assert str(info.value).startswith("argument 'priority': ")
    assert type_name in str(info.value)
    assert scheduler.stats()["tasks_submitted"] == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.submit(),
        lambda s: s.submit(len, (), None, "low", 5),
        lambda s: s.submit(len, priority="low", urgency=1),
        lambda s: s.submit(len, (), func=len),
        lambda s: s.stats(1),
        lambda s: s.shutdown(True),
    ],
)
def test_scheduler_argument_list_errors(scheduler, call):
    with pytest.raises(TypeError):
        call(scheduler)
    assert scheduler.stats()["tasks_submitted"] == 0


def test_submit_takes_every_argument_by_keyword(scheduler):
    assert scheduler.submit(func=len, args=((),), kwargs=None, priority="high") is None
    assert scheduler.stats()["tasks_submitted"] == 1


def test_fresh_stats_are_ordered_zero_ints(scheduler):
    stats = scheduler.stats()
    assert type(stats) is dict
    assert list(stats) == STATS_KEYS
    assert all(type(value) is int for value in stats.values())
    assert all(value == 0 for value in stats.values())


def test_every_stats_call_returns_a_new_dict(scheduler):
    first = scheduler.stats()
    first["tasks_submitted"] = 99
    first["extra"] = 1
    second = scheduler.stats()
    assert second is not first
    assert list(second) == STATS_KEYS
    assert second["tasks_submitted"] == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.cancel(1),
        lambda t: t.is_cancelled(True),
    ],
)
def test_token_methods_take_no_arguments(call):
    token = PyCancellationToken()
    with pytest.raises(TypeError):
        call(token)
    assert token.is_cancelled() is False


@pytest.mark.parametrize(
    "call",
    [
        lambda e: e.run(len),
        lambda e: e.run(),
        lambda e: e.run(len, ((),), None, 1),
        lambda e: e.run(len, ((),), kw=None),
    ],
)
def test_executor_argument_list_errors(call):
    executor = NativeExecutor(1)
    with pytest.raises(TypeError):
        call(executor)
