"""NativeExecutor.run: arguments, results, exceptions and calls from several
Python threads at once."""

import collections
import inspect
import threading

import pytest

from quelm._quelm_engine import NativeExecutor
from scheduler_support import WAIT
from support import run_python


@pytest.fixture(scope="module")
def executor():
    return NativeExecutor(2)


def echo(*args, **kwargs):
    return args, kwargs


class Tuple2(tuple):
    pass


class Dict2(dict):
    pass


def test_builtin_function_result(executor):
    assert executor.run(pow, (2, 10)) == 1024


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), None, ((), {})),
        ((1, "two"), None, ((1, "two"), {})),
        ((), {"a": 1}, ((), {"a": 1})),
        ((1,), {"b": [2], "c": None}, ((1,), {"b": [2], "c": None})),
        (Tuple2((3,)), Dict2(d=4), ((3,), {"d": 4})),
        (collections.namedtuple("Pair", "x y")(5, 6), collections.OrderedDict(e=7), ((5, 6), {"e": 7})),
    ],
)
def test_arguments_reach_the_function(executor, args, kwargs, expected):
    assert executor.run(echo, args, kwargs) == expected
    assert executor.run(func=echo, args=args, kwargs=kwargs) == expected


def test_keyword_arguments_bind_to_parameter_names(executor):
    assert executor.run(dict, (), {"x": 1}) == {"x": 1}
    assert executor.run(int, ("ff",), {"base": 16}) == 255


def test_result_is_the_object_returned(executor):
    result = object()
    assert executor.run(lambda: result, ()) is result


def test_runs_on_the_calling_thread(executor):
    assert executor.run(threading.get_ident, ()) == threading.get_ident()


@pytest.mark.parametrize(
    "args, kwargs, named",
    [
        ([2, 10], None, "tuple"),
        ("ab", None, "tuple"),
        (None, None, "tuple"),
        ((2, 10), [("a", 1)], "dict"),
        ((2, 10), (("a", 1),), "dict"),
    ],
)
def test_arguments_of_the_wrong_type_raise_type_error_without_calling(executor, args, kwargs, named):
    calls = []
    with pytest.raises(TypeError) as info:
        executor.run(lambda *a, **k: calls.append(a), args, kwargs)
    assert named in str(info.value).lower()
    assert calls == []


class CustomError(Exception):
    pass


@pytest.mark.parametrize(
    "error",
    [ValueError("boom"), KeyError("k"), CustomError(1, 2), SystemExit(3), KeyboardInterrupt()],
    ids=lambda error: type(error).__name__,
)
def test_exceptions_propagate_unchanged(executor, error):
    def fail():
        raise error

    with pytest.raises(type(error)) as info:
        executor.run(fail, ())
    assert info.value is error


@pytest.mark.parametrize("func", [42, None, "pow"])
def test_a_non_callable_raises_type_error(executor, func):
    with pytest.raises(TypeError) as info:
        executor.run(func, ())
    assert "not callable" in str(info.value)


def test_a_failing_call_leaves_the_executor_usable(executor):
    with pytest.raises(ZeroDivisionError):
        executor.run(lambda: 1 / 0, ())
    assert executor.run(pow, (3, 3)) == 27


def test_coroutine_function_is_called_not_awaited(executor):
    ran = []

    async def job(value):
        ran.append(value)
        return value

    coroutine = executor.run(job, (1,))
    try:
        assert inspect.iscoroutine(coroutine)
        assert ran == []
    finally:
        coroutine.close()


def test_calls_from_several_threads_run_at_the_same_time():
    # Each call waits inside the function until every other thread's call
    # has entered its own: calls that were serialised would break the barrier.
    executor = NativeExecutor(2)
    parties = 4
    barrier = threading.Barrier(parties, timeout=WAIT)
    results, errors = [], []

    def caller(index):
        try:
            for round_ in range(3):
                results.append(executor.run(lambda i, r: (i, r, barrier.wait()), (index, round_)))
        except Exception as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=caller, args=(index,)) for index in range(parties)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 4)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == []
    assert sorted((index, round_) for index, round_, _ in results) == [
        (index, round_) for index in range(parties) for round_ in range(3)
    ]


def test_many_calls_from_several_threads():
    executor = NativeExecutor(2)
    results = {}

    def caller(index):
        results[index] = [executor.run(pow, (index, power)) for power in range(200)]

    threads = [threading.Thread(target=caller, args=(index,)) for index in range(2, 8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WAIT * 3)
    assert not any(thread.is_alive() for thread in threads)
    assert results == {index: [index**power for power in range(200)] for index in range(2, 8)}


# In a child: a call that never came back must not hang the suite.
NESTED_RUN = """
    from quelm import NativeExecutor
    outer = NativeExecutor(1)
    inner = {inner}
    try:
        print(outer.run(lambda: inner.run(pow, (2, 3)), ()))
    except BaseException as error:
        print("raised", type(error).__name__)
"""


@pytest.mark.parametrize("inner", ["outer", "NativeExecutor(1)"], ids=["same executor", "another executor"])
def test_a_run_call_made_inside_another_comes_back(inner):
    # Either the inner result or an exception; never a call that blocks for good.
    result = run_python(NESTED_RUN.format(inner=inner), timeout=30)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "8\n" or result.stdout.startswith("raised ")
