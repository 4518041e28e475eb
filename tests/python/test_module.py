"""Module entry: registration order, sub-interpreters, signatures, logging set-up."""

import pytest

import quelm._quelm_engine as engine_module
from support import run_python

# The module's public names, in the order the module registers them.
REGISTRATION_ORDER = [
    "QuelmEngine",
    "MetricsCollector",
    "NativeExecutor",
    "TaskScheduler",
    "PyCancellationToken",
    "NativeQueue",
    "NativeSerde",
    "QuelmBuffer",
    "PyExecutionGraph",
    "init_logging",
]


def test_names_are_registered_in_order():
    public = [name for name in vars(engine_module) if not name.startswith("__")]
    assert public == REGISTRATION_ORDER
    for name in public[:-1]:
        cls = getattr(engine_module, name)
        assert cls.__name__ == name
        assert cls.__module__ == "quelm._quelm_engine"
    assert engine_module.__doc__ == ""


def test_reimport_in_same_interpreter_returns_same_module():
    code = """
        import sys
        import quelm._quelm_engine as first
        del sys.modules["quelm._quelm_engine"]
        import quelm._quelm_engine as second
        print(first is second)
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"


@pytest.mark.parametrize("config", ["legacy", "isolated"])
def test_second_interpreter_import_fails(config):
    import _interpreters

    interp = _interpreters.create(config)
    try:
        failure = _interpreters.run_string(interp, "import quelm._quelm_engine")
    finally:
        _interpreters.destroy(interp)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"


@pytest.mark.parametrize(
    "obj, signature",
    [
        (engine_module.QuelmEngine, "()"),
        (engine_module.QuelmEngine.add_route, "($self, method, path)"),
        (engine_module.MetricsCollector, "()"),
        (engine_module.MetricsCollector.push, "($self, method, path, status, latency_ns)"),
        (engine_module.MetricsCollector.tail, "($self, n=100)"),
        (engine_module.MetricsCollector.drain, "($self)"),
        (engine_module.MetricsCollector.increment_event_loop_lag, "($self, amt)"),
        (engine_module.MetricsCollector.increment_database_wait_time, "($self, amt)"),
        (engine_module.MetricsCollector.increment_scheduling_latency, "($self, amt)"),
        (engine_module.MetricsCollector.increment_serialization_time, "($self, amt)"),
        (engine_module.PyExecutionGraph, "()"),
        (engine_module.PyExecutionGraph.add_query_node, "($self, id, name, sql)"),
        (engine_module.PyExecutionGraph.add_format_node, "($self, id, name, format_type)"),
        (engine_module.PyExecutionGraph.add_dependency_node, "($self, id, name, resolver_type)"),
        (engine_module.PyExecutionGraph.add_middleware_node, "($self, id, name, headers)"),
        (engine_module.PyExecutionGraph.add_python_fallback_node, "($self, id, name)"),
        (engine_module.PyExecutionGraph.add_edge, "($self, from_, to)"),
        (engine_module.PyExecutionGraph.add_root, "($self, id)"),
        (engine_module.PyExecutionGraph.execute, "($self)"),
        (engine_module.init_logging, "(py_debug=False)"),
    ],
)
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature


def test_nothing_is_printed_without_init_logging():
    code = """
        import quelm._quelm_engine as m
        e = m.QuelmEngine()
        e.add_route("GET", "/x")
        try:
            e.add_route("BREW", "/x")
        except ValueError:
            pass
        g = m.PyExecutionGraph()
        g.add_root("missing")
        try:
            g.execute()
        except RuntimeError:
            pass
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == ""
    assert result.stderr == ""


@pytest.mark.parametrize("bad", [1, 0, "yes", None, 1.0])
def test_init_logging_rejects_non_bool(bad):
    code = f"""
        import quelm._quelm_engine as m
        try:
            m.init_logging({bad!r})
        except TypeError as e:
            print(e)
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("argument 'py_debug': ")


def test_init_logging_accepts_bools_and_keeps_first_configuration():
    code = """
        import numpy
        import quelm._quelm_engine as m
        assert m.init_logging() is None
        assert m.init_logging(py_debug=True) is None
        assert m.init_logging(numpy.bool_(True)) is None
        assert m.init_logging(True) is None
        print("ok")
    """
    result = run_python(code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "ok\n"


@pytest.mark.parametrize(
    "call, message",
    [
        ("m.init_logging(True, False)", "init_logging() takes at most 1 positional argument but 2 were given"),
        ("m.init_logging(debug=True)", "init_logging() got an unexpected keyword argument 'debug'"),
        ("m.init_logging(True, py_debug=True)", "init_logging() got multiple values for argument 'py_debug'"),
    ],
)
def test_argument_list_errors(call, message):
    with pytest.raises(TypeError) as info:
        eval(call, {"m": engine_module})
    assert str(info.value) == message


def test_type_stub_lists_every_public_name():
    import ast
    import pathlib

    import quelm

    stub = pathlib.Path(quelm.__file__).with_name("_quelm_engine.pyi")
    tree = ast.parse(stub.read_text())
    # TypedDicts describe returned dictionaries; they are not module names.
    def is_typed_dict(node):
        return isinstance(node, ast.ClassDef) and any(
            isinstance(base, ast.Name) and base.id == "TypedDict" for base in node.bases
        )

    stubbed = {
        node.name: node
        for node in tree.body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)) and not is_typed_dict(node)
    }
    public = [name for name in vars(engine_module) if not name.startswith("__")]
    assert sorted(stubbed) == sorted(public)
    for name, node in stubbed.items():
        if isinstance(node, ast.ClassDef):
            # Dunders (constructors, __buffer__) on both sides are stubtest's to check.
            members = {item.name for item in node.body
                       if isinstance(item, ast.FunctionDef) and not item.name.startswith("__")}
            native = {m for m in vars(getattr(engine_module, name)) if not m.startswith("__")}
            assert members == native, name
