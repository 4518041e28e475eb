// ExecutionGraph: a directed graph of typed request-processing steps, run
// depth-first from its roots into a trace of the steps visited. The walk
// keeps its own stack, so chains of any length run in constant C stack.
#pragma once

#include <cstddef>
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

// Header key (exact, case-sensitive) that stops the walk at a middleware node.
inline constexpr std::string_view short_circuit_header = "X-Short-Circuit";

// True for a middleware node carrying the short-circuit header.
bool short_circuits(const ExecutionNode& node);

// The node's entry in the trace, e.g. "Query(users)".
std::string label(const ExecutionNode& node);

class GraphError {
public:
    enum class Kind { NodeNotFound, CycleDetected };

    static GraphError node_not_found(std::string id);
    static GraphError cycle_detected();

    Kind kind() const noexcept { return kind_; }
    // The missing id for NodeNotFound; empty otherwise.
    const std::string& node_id() const noexcept { return node_id_; }
    std::string message() const;

    friend bool operator==(const GraphError&, const GraphError&) = default;

private:
    GraphError(Kind kind, std::string node_id) : kind_(kind), node_id_(std::move(node_id)) {}

    Kind kind_;
    std::string node_id_;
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
    // visited, joined by " -> "; the first failure discards the trace.
    quelm_base::Result<std::string, GraphError> execute() const;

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

    std::vector<std::size_t> roots_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace quelm_graph
