"""QuelmEngine before it serves: route registration and its attributes."""

import pytest

from quelm._quelm_engine import MetricsCollector, QuelmEngine


@pytest.fixture
def engine():
    return QuelmEngine()


def test_fresh_engine(engine):
    assert engine.route_count == 1
    assert engine.is_running is False
    metrics = engine.metrics
    assert isinstance(metrics, MetricsCollector)
    assert metrics.tail() == []


@pytest.mark.parametrize("method", ["GET", "get", "Post", "put", "DELETE", "patch", "HEAD", "options", "TRACE", "connect"])
def test_add_route_accepts_known_methods_in_any_case(engine, method):
    assert engine.add_route(method, "/items/{id}") is None
    assert engine.route_count == 2


@pytest.mark.parametrize("method", ["BREW", "", "GETT", "PROPFIND", "g\u00e9t"])
def test_unsupported_method_keeps_name_as_passed(engine, method):
    with pytest.raises(ValueError) as info:
        engine.add_route(method, "/x")
    assert str(info.value) == "Unsupported HTTP method: " + method
    assert engine.route_count == 1


def test_unicode_upper_casing_is_used(engine):
    # U+0131 (dotless i) upper-cases to "I": "optıons" names OPTIONS.
    engine.add_route("opt\u0131ons", "/x")
    assert engine.route_count == 2


def test_same_route_twice_spends_two_ids(engine):
    engine.add_route("GET", "/a")
    engine.add_route("GET", "/a")
    assert engine.route_count == 3


def test_keyword_arguments(engine):
    engine.add_route(path="/k", method="GET")
    assert engine.route_count == 2


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((1, "/x"), {}, TypeError, "argument 'method': 'int' object cannot be converted to 'str'"),
        (("GET", b"/x"), {}, TypeError, "argument 'path': 'bytes' object cannot be converted to 'str'"),
        (("GET",), {}, TypeError, "add_route() missing required argument 'path'"),
        (("GET", "/x", 1), {}, TypeError, "add_route() takes 2 positional arguments but 3 were given"),
        (("GET", "/x"), {"extra": 1}, TypeError, "add_route() got an unexpected keyword argument 'extra'"),
    ],
)
def test_add_route_argument_errors(engine, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        engine.add_route(*args, **kwargs)
    assert str(info.value) == message
    assert engine.route_count == 1


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1})])
def test_constructor_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError, match=r"^QuelmEngine\(\) takes no arguments$"):
        QuelmEngine(*args, **kwargs)


def test_metrics_objects_share_the_engine_buffer(engine):
    first, second = engine.metrics, engine.metrics
    assert first is not second
    first.push("GET", "/a", 200, 10)
    assert [span["path"] for span in second.tail()] == ["/a"]
    assert engine.metrics.buffered == 1
    # Another engine has a buffer of its own.
    assert QuelmEngine().metrics.buffered == 0


def test_attributes_are_read_only(engine):
    for name in ("metrics", "is_running", "route_count"):
        with pytest.raises(AttributeError):
            setattr(engine, name, 1)
