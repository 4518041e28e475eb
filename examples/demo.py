"""A short tour of what the native module offers today.

`make run` runs this until the engine can serve an application; it then
serves examples/app.py instead.
"""

from quelm import MetricsCollector, PyExecutionGraph, QuelmEngine, init_logging


def main() -> None:
    print("This demo shows the native services available so far; serving applications is not wired up yet.\n")
    init_logging(py_debug=True)

    engine = QuelmEngine()
    for method, path in [("GET", "/items/{item_id}"), ("post", "/items"), ("GET", "/static/{rest:path}")]:
        engine.add_route(method, path)
    print(f"QuelmEngine: {engine.route_count - 1} routes registered, running={engine.is_running}")

    metrics = engine.metrics
    metrics.push("GET", "/items/42", 200, 45123)
    metrics.push("POST", "/items", 201, 120000)
    for span in metrics.tail():
        print(f"  span {span['method']:<5} {span['path']:<10} {span['status']} {span['latency_ms']:.6f} ms")

    collector = MetricsCollector()
    collector.increment_event_loop_lag(1500)
    print(f"MetricsCollector: event loop lag {collector.event_loop_lag_ns} ns (process-wide)")

    graph = PyExecutionGraph()
    graph.add_middleware_node("auth", "auth", {"X-Request-Id": "1"})
    graph.add_dependency_node("db", "session", "sqlalchemy")
    graph.add_query_node("users", "users", "SELECT * FROM users")
    graph.add_format_node("json", "json", "application/json")
    for src, dst in [("auth", "db"), ("db", "users"), ("users", "json")]:
        graph.add_edge(src, dst)
    graph.add_root("auth")
    print(f"PyExecutionGraph: {graph.execute()}")


if __name__ == "__main__":
    main()
