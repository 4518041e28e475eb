"""PyExecutionGraph: building graphs and walking them into traces."""

import pytest

from quelm._quelm_engine import PyExecutionGraph

PREFIX = "Executed graph with nodes: "


@pytest.fixture
def graph():
    return PyExecutionGraph()


def test_empty_graph(graph):
    assert graph.execute() == PREFIX
    graph.add_query_node("a", "A", "select 1")
    assert graph.execute() == PREFIX


def test_diamond_walks_shared_node_twice(graph):
    graph.add_query_node("a", "A", "select 1")
    graph.add_format_node("b", "B", "json")
    graph.add_dependency_node("c", "C", "db")
    graph.add_python_fallback_node("d", "D")
    for src, dst in [("a", "b"), ("a", "c"), ("b", "d"), ("c", "d")]:
        graph.add_edge(src, dst)
    graph.add_root("a")
    assert graph.execute() == PREFIX + (
        "Query(A) -> Format(B) -> PythonFallback(D) -> Dependency(C) -> PythonFallback(D)"
    )


@pytest.mark.parametrize(
    "headers, expected",
    [
        ({"X-Short-Circuit": ""}, "Middleware(M) [SHORT-CIRCUIT]"),
        ({"X-Short-Circuit": "no", "other": "1"}, "Middleware(M) [SHORT-CIRCUIT]"),
        ({"x-short-circuit": "1"}, "Middleware(M) -> Query(Q)"),
        ({}, "Middleware(M) -> Query(Q)"),
    ],
)
def test_middleware_short_circuit(graph, headers, expected):
    graph.add_middleware_node("m", "M", headers)
    graph.add_query_node("q", "Q", "select")
    graph.add_edge("m", "q")
    graph.add_root("m")
    assert graph.execute() == PREFIX + expected


def test_headers_are_copied(graph):
    headers = {}
    graph.add_middleware_node("m", "M", headers)
    headers["X-Short-Circuit"] = "1"
    graph.add_root("m")
    assert graph.execute() == PREFIX + "Middleware(M)"


def test_root_twice_and_replaced_node(graph):
    graph.add_query_node("a", "A", "s")
    graph.add_python_fallback_node("b", "B")
    graph.add_edge("a", "b")
    graph.add_root("a")
    graph.add_root("a")
    graph.add_format_node("a", "A2", "xml")
    assert graph.execute() == PREFIX + "Format(A2) -> PythonFallback(B) -> Format(A2) -> PythonFallback(B)"


@pytest.mark.parametrize(
    "edges, roots, message",
    [
        ([], ["ghost"], "Node not found: ghost"),
        ([("a", "ghost")], ["a"], "Node not found: ghost"),
        ([("a", "b"), ("b", "a")], ["a"], "Cycle detected in the execution graph"),
        ([("a", "a")], ["a"], "Cycle detected in the execution graph"),
        # The first root is walked, the second fails: no text at all.
        ([], ["a", "ghost"], "Node not found: ghost"),
    ],
)
def test_execution_errors(graph, edges, roots, message):
    graph.add_query_node("a", "A", "s")
    graph.add_query_node("b", "B", "s")
    for src, dst in edges:
        graph.add_edge(src, dst)
    for root in roots:
        graph.add_root(root)
    with pytest.raises(RuntimeError) as info:
        graph.execute()
    assert str(info.value) == message


def test_unreached_dangling_edge_is_ignored(graph):
    graph.add_query_node("a", "A", "s")
    graph.add_edge("unreached", "ghost")
    graph.add_root("a")
    assert graph.execute() == PREFIX + "Query(A)"


def test_long_chain_runs_without_exhausting_the_stack(graph):
    n = 1_000_000
    for i in range(n):
        graph.add_python_fallback_node(str(i), "n")
    for i in range(n - 1):
        graph.add_edge(str(i), str(i + 1))
    graph.add_root("0")
    result = graph.execute()
    assert result.count("PythonFallback(n)") == n


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.add_query_node(1, "A", "s"), "argument 'id': 'int' object cannot be converted to 'str'"),
        (lambda g: g.add_format_node("a", None, "s"), "argument 'name': 'NoneType' object cannot be converted to 'str'"),
        (lambda g: g.add_dependency_node("a", "n", 3), "argument 'resolver_type': 'int' object cannot be converted to 'str'"),
        (lambda g: g.add_middleware_node("a", "n", [("k", "v")]), "argument 'headers': 'list' object cannot be converted to 'dict'"),
        (lambda g: g.add_middleware_node("a", "n", {"k": 1}), "argument 'headers': 'int' object cannot be converted to 'str'"),
        (lambda g: g.add_middleware_node("a", "n", {1: "v"}), "argument 'headers': 'int' object cannot be converted to 'str'"),
        (lambda g: g.add_edge("a", b"b"), "argument 'to': 'bytes' object cannot be converted to 'str'"),
        (lambda g: g.add_root(None), "argument 'id': 'NoneType' object cannot be converted to 'str'"),
    ],
)
def test_argument_type_errors(graph, call, message):
    with pytest.raises(TypeError) as info:
        call(graph)
    assert str(info.value) == message


def test_keyword_arguments(graph):
    graph.add_query_node(id="a", name="A", sql="s")
    graph.add_edge(**{"from": "a", "to": "b"})
    graph.add_python_fallback_node(name="B", id="b")
    graph.add_root(id="a")
    assert graph.execute() == PREFIX + "Query(A) -> PythonFallback(B)"


def test_class_has_no_docstrings():
    assert PyExecutionGraph.__doc__ is None
    assert PyExecutionGraph.execute.__doc__ is None
