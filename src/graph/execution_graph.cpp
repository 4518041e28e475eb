// Execution graph: node labels, graph errors and the iterative depth-first
// walk that produces the trace.
#include "graph/execution_graph.hpp"

#include <cstddef>
#include <optional>

namespace quelm_graph {
namespace {

constexpr std::string_view trace_prefix = "Executed graph with nodes: ";
constexpr std::string_view trace_separator = " -> ";
constexpr std::string_view short_circuit_suffix = " [SHORT-CIRCUIT]";

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};

std::string_view kind_name(const ExecutionNode& node) {
    return std::visit(Overloaded{
                          [](const Query&) { return std::string_view("Query"); },
                          [](const Format&) { return std::string_view("Format"); },
                          [](const Dependency&) { return std::string_view("Dependency"); },
                          [](const Middleware&) { return std::string_view("Middleware"); },
                          [](const PythonFallback&) { return std::string_view("PythonFallback"); },
                      },
                      node);
}

const std::string& node_name(const ExecutionNode& node) {
    return std::visit([](const auto& n) -> const std::string& { return n.name; }, node);
}

// Writes the label straight into the trace so long walks build no temporaries.
void append_label(std::string& out, const ExecutionNode& node) {
    out += kind_name(node);
    out += '(';
    out += node_name(node);
    out += ')';
    if (short_circuits(node)) {
        out += short_circuit_suffix;
    }
}

}  // namespace

bool short_circuits(const ExecutionNode& node) {
    const auto* middleware = std::get_if<Middleware>(&node);
    return middleware != nullptr && middleware->headers.contains(std::string(short_circuit_header));
}

std::string label(const ExecutionNode& node) {
    std::string out;
    append_label(out, node);
    return out;
}

GraphError GraphError::node_not_found(std::string id) { return GraphError(Kind::NodeNotFound, std::move(id)); }

GraphError GraphError::cycle_detected() { return GraphError(Kind::CycleDetected, {}); }

std::string GraphError::message() const {
    switch (kind_) {
        case Kind::NodeNotFound:
            return "Node not found: " + node_id_;
        case Kind::CycleDetected:
            break;
    }
    return "Cycle detected in the execution graph";
}

std::size_t ExecutionGraph::intern(std::string id) {
    const auto [it, inserted] = index_.try_emplace(std::move(id), entries_.size());
    if (inserted) {
        entries_.push_back(Entry{it->first, std::nullopt, {}});
    }
    return it->second;
}

void ExecutionGraph::add_node(std::string id, ExecutionNode node) {
    entries_[intern(std::move(id))].node = std::move(node);
}

void ExecutionGraph::add_edge(std::string from, std::string to) {
    const std::size_t target = intern(std::move(to));
    entries_[intern(std::move(from))].successors.push_back(target);
}

void ExecutionGraph::add_root(std::string id) { roots_.push_back(intern(std::move(id))); }

quelm_base::Result<std::string, GraphError> ExecutionGraph::execute() const {
    // An entry whose successors are still being walked, and the next one to walk.
    struct Frame {
        std::size_t entry;
        std::size_t next;
    };

    std::string trace(trace_prefix);
    bool first_label = true;
    std::vector<Frame> path;
    std::vector<bool> on_path(entries_.size(), false);

    // Records the node of an entry and, when its successors must be walked,
    // opens a frame for them.
    auto enter = [&](std::size_t index) -> std::optional<GraphError> {
        const Entry& entry = entries_[index];
        if (!entry.node) {
            return GraphError::node_not_found(entry.id);
        }
        if (on_path[index]) {
            return GraphError::cycle_detected();
        }
        if (!first_label) {
            trace += trace_separator;
        }
        first_label = false;
        append_label(trace, *entry.node);
        // A node without successors cannot reach itself, so it needs no frame.
        if (short_circuits(*entry.node) || entry.successors.empty()) {
            return std::nullopt;
        }
        on_path[index] = true;
        path.push_back(Frame{index, 0});
        return std::nullopt;
    };

    for (const std::size_t root : roots_) {
        if (auto error = enter(root)) {
            return quelm_base::Err{std::move(*error)};
        }
        while (!path.empty()) {
            Frame& top = path.back();
            const std::vector<std::size_t>& successors = entries_[top.entry].successors;
            if (top.next == successors.size()) {
                on_path[top.entry] = false;
                path.pop_back();
                continue;
            }
            if (auto error = enter(successors[top.next++])) {
                return quelm_base::Err{std::move(*error)};
            }
        }
    }
    return trace;
}

}  // namespace quelm_graph
