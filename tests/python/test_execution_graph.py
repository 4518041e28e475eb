"""PyExecutionGraph: building graphs and walking them into traces."""

import inspect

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


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.add_edge("a", "b"),
        lambda g: g.add_edge("a", to="b"),
        lambda g: g.add_edge(**{"from": "a", "to": "b"}),
        lambda g: g.add_edge(from_="a", to="b"),
        lambda g: g.add_edge(to="b", from_="a"),
    ],
)
def test_add_edge_takes_its_source_by_either_keyword(graph, call):
    graph.add_query_node("a", "A", "s")
    graph.add_format_node("b", "B", "json")
    graph.add_root("a")
    call(graph)
    assert graph.execute() == PREFIX + "Query(A) -> Format(B)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.add_edge(**{"from": "a", "from_": "a", "to": "b"}), "multiple values for argument 'from_'"),
        (lambda g: g.add_edge("a", from_="a", to="b"), "multiple values for argument 'from_'"),
        (lambda g: g.add_edge(to="b"), "missing required argument 'from_'"),
        (lambda g: g.add_edge("a"), "missing required argument 'to'"),
        (lambda g: g.add_edge("a", "b", "c"), "takes 2 positional arguments but 3 were given"),
        (lambda g: g.add_edge(**{"from": 1, "to": "b"}), "argument 'from': 'int' object cannot be converted"),
        (lambda g: g.add_edge(fro="a", to="b"), "unexpected keyword argument 'fro'"),
    ],
)
def test_add_edge_argument_errors(graph, call, message):
    with pytest.raises(TypeError, match=message):
        call(graph)
    assert graph.execute() == PREFIX


def test_add_edge_signature_is_readable():
    signature = inspect.signature(PyExecutionGraph.add_edge)
    assert list(signature.parameters) == ["self", "from_", "to"]


# --- shared nodes ------------------------------------------------------------


def add_diamonds(graph, n: int) -> None:
    """d0 -> {l0, r0} -> d1 -> ... -> d<n>, rooted at d0: d<k> lies on 2**k paths."""
    for k in range(n + 1):
        graph.add_query_node(f"d{k}", f"d{k}", "")
        if k == n:
            break
        for side in "lr":
            graph.add_dependency_node(f"{side}{k}", f"{side}{k}", "")
            graph.add_edge(f"d{k}", f"{side}{k}")
            graph.add_edge(f"{side}{k}", f"d{k + 1}")
    graph.add_root("d0")


def per_path_labels(n: int, k: int = 0) -> list:
    """The labels of the diamonds' walk from d<k>, computed path by path."""
    if k == n:
        return [f"Query(d{n})"]
    below = per_path_labels(n, k + 1)
    return [f"Query(d{k})", f"Dependency(l{k})", *below, f"Dependency(r{k})", *below]


@pytest.mark.parametrize("n", [1, 2, 5, 12])
def test_diamonds_are_traced_once_per_path(graph, n):
    add_diamonds(graph, n)
    assert graph.execute() == PREFIX + " -> ".join(per_path_labels(n))


# 28 diamonds (85 nodes) would trace d28 2**28 times: refused at once, with
# the length it would have had, rather than built.
@pytest.mark.parametrize("n", [28, 40, 100])
def test_traces_too_long_are_refused(graph, n):
    add_diamonds(graph, n)
    with pytest.raises(RuntimeError, match=r"^Execution trace too large: (\d+|more than 2\*\*64-1) bytes, over the limit of \d+"):
        graph.execute()
    # The graph is unchanged and still usable.
    graph.add_edge("d0", "ghost")
    with pytest.raises(RuntimeError, match="^Node not found: ghost$"):
        graph.execute()


def test_a_cycle_behind_a_long_trace_is_reported_first(graph):
    add_diamonds(graph, 40)
    graph.add_edge("d40", "d0")
    with pytest.raises(RuntimeError, match="^Cycle detected in the execution graph$"):
        graph.execute()
