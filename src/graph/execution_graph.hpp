// ExecutionGraph: a directed graph of typed request-processing steps, run
// depth-first from its roots into a trace of the steps visited. The walk
// keeps its own stack, so chains of any length run in constant C stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace quelm_graph {

struct Query {
    std::string name;
    std::string sql;
};

struct Format {
    std::string name;
    std::string format_type;
};

struct Dependency {
    std::string name;
    std::string resolver_type;
};

using Headers = std::map<std::string, std::string>;

struct Middleware {
    std::string name;
    Headers headers;
};

struct PythonFallback {
    std::string name;
};

using ExecutionNode = std::variant<Query, Format, Dependency, Middleware, PythonFallback>;

// The longest trace execute() builds, in bytes. A node reached along
// several paths is traced once per path, so a chain of shared nodes (n
// diamonds in a row) doubles the trace n times; past this, execute()
// refuses rather than build it.
inline constexpr std::size_t max_trace_bytes = std::size_t{64} << 20;

// Header key (exact, case-sensitive) that stops the walk at a middleware node.
inline constexpr std::string_view short_circuit_header = "X-Short-Circuit";

// True for a middleware node carrying the short-circuit header.
bool short_circuits(const ExecutionNode& node);

// The node's entry in the trace, e.g. "Query(users)".
std::string label(const ExecutionNode& node);

class GraphError {
public:
    enum class Kind { NodeNotFound, CycleDetected, TraceTooLarge };

    static GraphError node_not_found(std::string id);
    static GraphError cycle_detected();
    // `bytes` is the trace's length (at most UINT64_MAX), `limit` the bound.
    static GraphError trace_too_large(std::uint64_t bytes, std::size_t limit);

    Kind kind() const noexcept { return kind_; }
    // The missing id for NodeNotFound; empty otherwise.
    const std::string& node_id() const noexcept { return node_id_; }
    // The trace's length and the bound, for TraceTooLarge; 0 otherwise.
    std::uint64_t trace_bytes() const noexcept { return trace_bytes_; }
    std::size_t limit() const noexcept { return limit_; }
    std::string message() const;

    friend bool operator==(const GraphError&, const GraphError&) = default;

private:
    GraphError(Kind kind, std::string node_id) : kind_(kind), node_id_(std::move(node_id)) {}

    Kind kind_;
    std::string node_id_;
    std::uint64_t trace_bytes_ = 0;
    std::size_t limit_ = 0;
};

class ExecutionGraph {
public:
    ExecutionGraph() = default;

    // Stores the node under id, replacing any node already there; edges and
    // roots naming the id are kept.
    void add_node(std::string id, ExecutionNode node);
    // Appends `to` to the successors of `from`; neither id is checked.
    void add_edge(std::string from, std::string to);
    // Appends id to the roots; neither checked nor deduplicated.
    void add_root(std::string id);

    // "Executed graph with nodes: " followed by the labels of the nodes
    // visited, joined by " -> "; the first failure discards the trace. A
    // trace longer than `limit` bytes is refused (TraceTooLarge) before
    // any of it is built; a missing node or a cycle is reported first.
    quelm_base::Result<std::string, GraphError> execute(std::size_t limit = max_trace_bytes) const;

private:
    // Every id named by a node, an edge or a root gets one entry; edges and
    // roots refer to entries by index, so a walk never hashes an id. An entry
    // may lack a node until one is added under its id.
    struct Entry {
        std::string id;
        std::optional<ExecutionNode> node;
        std::vector<std::size_t> successors;
    };

    std::size_t intern(std::string id);

    // The depth-first walk from every root in order, each node's subtree
    // walked once: a node reached again after its walk ended is handed to
    // `repeat` instead (it would trace exactly what it traced before, and
    // cannot fail, since a failure would have ended its first walk).
    template <class Visitor>
    std::optional<GraphError> walk(Visitor& visitor) const;

    std::vector<std::size_t> roots_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace quelm_graph
