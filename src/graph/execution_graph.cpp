// Execution graph: node labels, graph errors and the iterative depth-first
// walk that produces the trace.
#include "graph/execution_graph.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

GraphError GraphError::trace_too_large(std::uint64_t bytes, std::size_t limit) {
    GraphError error(Kind::TraceTooLarge, {});
    error.trace_bytes_ = bytes;
    error.limit_ = limit;
    return error;
}

std::string GraphError::message() const {
    switch (kind_) {
        case Kind::NodeNotFound:
            return "Node not found: " + node_id_;
        case Kind::TraceTooLarge:
            return "Execution trace too large: " +
                   (trace_bytes_ == UINT64_MAX ? std::string("more than 2**64-1") : std::to_string(trace_bytes_)) +
                   " bytes, over the limit of " + std::to_string(limit_) +
                   " (a node reached along several paths is traced once per path)";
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

template <class Visitor>
std::optional<GraphError> ExecutionGraph::walk(Visitor& visitor) const {
    enum class State : std::uint8_t { unwalked, on_path, walked };
    // An entry whose successors are still being walked, and the next one to walk.
    struct Frame {
        std::size_t entry;
        std::size_t next;
    };

    std::vector<State> state(entries_.size(), State::unwalked);
    std::vector<Frame> path;

    auto reach = [&](std::size_t index) -> std::optional<GraphError> {
        const Entry& entry = entries_[index];
        if (!entry.node) {
            return GraphError::node_not_found(entry.id);
        }
        if (state[index] == State::on_path) {
            return GraphError::cycle_detected();
        }
        if (state[index] == State::walked) {
            visitor.repeat(index);
            return std::nullopt;
        }
        visitor.open(index, *entry.node);
        // A node without successors cannot reach itself, so it needs no frame.
        if (short_circuits(*entry.node) || entry.successors.empty()) {
            state[index] = State::walked;
            visitor.close(index);
            return std::nullopt;
        }
        state[index] = State::on_path;
        path.push_back(Frame{index, 0});
        return std::nullopt;
    };

    for (const std::size_t root : roots_) {
        if (auto error = reach(root)) {
            return error;
        }
        while (!path.empty()) {
            Frame& top = path.back();
            const std::vector<std::size_t>& successors = entries_[top.entry].successors;
            if (top.next == successors.size()) {
                const std::size_t done = top.entry;
                state[done] = State::walked;
                path.pop_back();
                visitor.close(done);
                continue;
            }
            if (auto error = reach(successors[top.next++])) {
                return error;
            }
        }
    }
    return std::nullopt;
}

namespace {

std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) noexcept { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// First pass: the length of every node's traced segment (its label and,
// after a separator each, its successors' segments), and of the whole trace.
class Measure {
public:
    explicit Measure(std::size_t entries) : segment_(entries, 0) {}

    void open(std::size_t, const ExecutionNode& node) { open_.push_back(label_length(node)); }
    void close(std::size_t index) {
        segment_[index] = open_.back();
        open_.pop_back();
        add(segment_[index]);
    }
    void repeat(std::size_t index) { add(segment_[index]); }

    std::uint64_t total() const noexcept { return add_capped(trace_prefix.size(), roots_); }

private:
    static std::uint64_t label_length(const ExecutionNode& node) {
        std::uint64_t length = kind_name(node).size() + node_name(node).size() + 2;
        return short_circuits(node) ? length + short_circuit_suffix.size() : length;
    }
    // A segment joins its parent's, or the trace's, after a separator
    // unless it is the trace's first.
    void add(std::uint64_t segment) {
        const bool top = open_.empty();
        std::uint64_t& into = top ? roots_ : open_.back();
        const bool first = top && !any_root_;
        if (top) any_root_ = true;
        into = add_capped(into, first ? segment : add_capped(trace_separator.size(), segment));
    }

    std::vector<std::uint64_t> segment_;
    std::vector<std::uint64_t> open_;  // lengths so far of the segments being walked
    std::uint64_t roots_ = 0;
    bool any_root_ = false;
};

// Second pass: writes the trace; a segment traced before is copied from
// where it was first written.
class Render {
public:
    Render(std::size_t entries, std::string& trace) : trace_(trace), start_(entries, 0), length_(entries, 0) {}

    void open(std::size_t index, const ExecutionNode& node) {
        separate();
        start_[index] = trace_.size();
        append_label(trace_, node);
    }
    void close(std::size_t index) { length_[index] = trace_.size() - start_[index]; }
    // The trace's room was reserved in full, so the copy's source stays put.
    void repeat(std::size_t index) {
        separate();
        trace_.append(trace_, start_[index], length_[index]);
    }

private:
    void separate() {
        if (!first_) trace_ += trace_separator;
        first_ = false;
    }

    std::string& trace_;
    std::vector<std::size_t> start_;
    std::vector<std::size_t> length_;
    bool first_ = true;
};

}  // namespace

quelm_base::Result<std::string, GraphError> ExecutionGraph::execute(std::size_t limit) const {
    // Measured before anything is built: a trace exponential in the graph's
    // size is refused in time linear in it, and a missing node or a cycle
    // is found in the same pass, in the order the walk meets it.
    Measure measure(entries_.size());
    if (auto error = walk(measure)) {
        return quelm_base::Err{std::move(*error)};
    }
    const std::uint64_t bytes = measure.total();
    if (bytes > limit) {
        return quelm_base::Err{GraphError::trace_too_large(bytes, limit)};
    }
    std::string trace;
    trace.reserve(static_cast<std::size_t>(bytes));
    trace += trace_prefix;
    Render render(entries_.size(), trace);
    (void)walk(render);  // the same walk cannot fail the second time
    return trace;
}

}  // namespace quelm_graph
