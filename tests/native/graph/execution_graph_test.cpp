// Tests of the execution graph: node labels, error texts, walk order,
// short-circuiting, failures and very long chains.
#include "graph/execution_graph.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quelm_graph {
// Declared in the same namespace as GraphError so that gtest finds it by argument-dependent
// lookup. A failing EXPECT_EQ on two GraphError values then prints their message text.
void PrintTo(const GraphError& error, std::ostream* os) { *os << error.message(); }
}  // namespace quelm_graph

namespace {

using quelm_graph::Dependency;
using quelm_graph::ExecutionGraph;
using quelm_graph::ExecutionNode;
using quelm_graph::Format;
using quelm_graph::GraphError;
using quelm_graph::max_trace_bytes;
using quelm_graph::Middleware;
using quelm_graph::PythonFallback;
using quelm_graph::Query;

// Every successful trace starts with this text, even when no node is walked: the empty_graph case
// expects exactly this prefix. traced, expect_chain_trace, Reference::execute and
// diamonds_trace_every_path all build on it.
constexpr std::string_view prefix = "Executed graph with nodes: ";

// The caller passes the labels already joined by " -> ". For example, traced("Query(A) ->
// Format(B)") is the prefix followed by that text unchanged.
std::string traced(std::string_view labels) { return std::string(prefix) + std::string(labels); }

// One building call, so cases can interleave nodes, edges and roots.
struct Step {
    // op picks which ExecutionGraph call build makes. first is the node id, the edge source or the
    // root id. second is used only as the edge target.
    enum class Op { Node, Edge, Root } op;
    std::string first;
    std::string second;
    // Set only for Op::Node steps. build dereferences it without a check, so a Node step must
    // carry a node, and the node() helper always supplies one.
    std::optional<ExecutionNode> node;
};

Step node(std::string id, ExecutionNode n) { return {Step::Op::Node, std::move(id), {}, std::move(n)}; }
Step edge(std::string from, std::string to) { return {Step::Op::Edge, std::move(from), std::move(to), {}}; }
Step root(std::string id) { return {Step::Op::Root, std::move(id), {}, {}}; }

// Replays the steps in list order. This lets a case add edges or roots before their nodes exist,
// or replace a node after its edges were added, and see how the graph treats that order.
ExecutionGraph build(const std::vector<Step>& steps) {
    ExecutionGraph graph;
    for (const Step& step : steps) {
        switch (step.op) {
            case Step::Op::Node:
                graph.add_node(step.first, *step.node);
                break;
            case Step::Op::Edge:
                graph.add_edge(step.first, step.second);
                break;
            case Step::Op::Root:
                graph.add_root(step.first);
                break;
        }
    }
    return graph;
}

// Gives a Middleware whose only header has the exact key "X-Short-Circuit". label_per_kind shows
// that the key alone triggers short-circuiting, whatever its value.
Middleware short_circuit(std::string name) { return Middleware{std::move(name), {{"X-Short-Circuit", "1"}}}; }

// The four nodes shared by most walk cases: ids are lower case, names upper.
std::vector<Step> with_abcd(std::vector<Step> steps) {
    std::vector<Step> all = {
        node("a", Query{"A", "SELECT 1"}),
        node("b", Format{"B", "json"}),
        node("c", Dependency{"C", "db"}),
        node("d", PythonFallback{"D"}),
    };
    // The case's own steps come after the four shared nodes, so a node step for "a" in a case
    // replaces the shared Query rather than being replaced by it.
    all.insert(all.end(), steps.begin(), steps.end());
    return all;
}

// Every kind labels as Kind(name), and an empty name gives empty parentheses. Only a Middleware
// gets the " [SHORT-CIRCUIT]" suffix and short-circuits, and only when a header key matches
// "X-Short-Circuit" exactly in case and spacing. An empty value still counts, and the same text in
// a Query's name or SQL does not.
TEST(execution_node, label_per_kind) {
    struct Case {
        std::string_view title;
        ExecutionNode node;
        std::string_view expected;
        bool short_circuits;
    };
    const std::vector<Case> cases = {
        {"query", Query{"users", "SELECT * FROM users"}, "Query(users)", false},
        {"format", Format{"out", "msgpack"}, "Format(out)", false},
        {"dependency", Dependency{"db", "pool"}, "Dependency(db)", false},
        {"python_fallback", PythonFallback{"legacy"}, "PythonFallback(legacy)", false},
        {"empty_name", PythonFallback{""}, "PythonFallback()", false},
        {"middleware_no_headers", Middleware{"auth", {}}, "Middleware(auth)", false},
        {"middleware_other_header", Middleware{"auth", {{"X-Other", "1"}}}, "Middleware(auth)", false},
        {"middleware_short_circuit", short_circuit("auth"), "Middleware(auth) [SHORT-CIRCUIT]", true},
        {"middleware_value_ignored", Middleware{"auth", {{"X-Short-Circuit", ""}}}, "Middleware(auth) [SHORT-CIRCUIT]",
         true},
        {"middleware_lowercase_key", Middleware{"auth", {{"x-short-circuit", "1"}}}, "Middleware(auth)", false},
        {"middleware_key_with_space", Middleware{"auth", {{"X-Short-Circuit ", "1"}}}, "Middleware(auth)", false},
        {"short_circuit_key_on_other_kind", Query{"X-Short-Circuit", "X-Short-Circuit"}, "Query(X-Short-Circuit)",
         false},
    };
    for (const Case& c : cases) {
        // Attaches the row title to any failure inside this iteration, so a failing row can be
        // told apart from the others in the table.
        SCOPED_TRACE(c.title);
        EXPECT_EQ(quelm_graph::label(c.node), c.expected);
        EXPECT_EQ(quelm_graph::short_circuits(c.node), c.short_circuits);
    }
}

// node_not_found keeps the id and appends it to "Node not found: ", so an empty id leaves the
// message ending after the colon and space. cycle_detected carries an empty id.
TEST(graph_error, kind_id_and_message) {
    struct Case {
        std::string_view title;
        GraphError error;
        GraphError::Kind kind;
        std::string_view id;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"node_not_found", GraphError::node_not_found("users"), GraphError::Kind::NodeNotFound, "users",
         "Node not found: users"},
        {"node_not_found_empty_id", GraphError::node_not_found(""), GraphError::Kind::NodeNotFound, "",
         "Node not found: "},
        {"cycle_detected", GraphError::cycle_detected(), GraphError::Kind::CycleDetected, "",
         "Cycle detected in the execution graph"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(c.error.node_id(), c.id);
        EXPECT_EQ(c.error.message(), c.message);
    }
}

TEST(execution_graph, successful_walks) {
    struct Case {
        std::string_view title;
        std::vector<Step> steps;
        std::string expected;
    };
    // Together these rows pin the walk down. It goes depth first in pre-order from each root in
    // the order the roots were added, with successors in edge insertion order. Nothing is
    // remembered between paths. In the diamond a->b, a->c, b->d, c->d, the walk goes A, B, D, back
    // up, then C, D: five labels, with D traced twice. A short-circuiting node is labelled, but
    // none of its successors is visited, even a missing one or itself. Edges from ids that have no
    // node, or that are never reached, do not affect the result.
    const std::vector<Case> cases = {
        {"empty_graph", {}, "Executed graph with nodes: "},
        {"nodes_without_roots", with_abcd({edge("a", "b")}), "Executed graph with nodes: "},
        {"single_root", with_abcd({root("a")}), traced("Query(A)")},
        {"diamond_walks_shared_node_each_time",
         with_abcd({edge("a", "b"), edge("a", "c"), edge("b", "d"), edge("c", "d"), root("a")}),
         traced("Query(A) -> Format(B) -> PythonFallback(D) -> Dependency(C) -> PythonFallback(D)")},
        {"successors_in_insertion_order", with_abcd({edge("a", "d"), edge("a", "b"), root("a")}),
         traced("Query(A) -> PythonFallback(D) -> Format(B)")},
        {"depth_first_pre_order", with_abcd({edge("a", "b"), edge("b", "c"), edge("a", "d"), root("a")}),
         traced("Query(A) -> Format(B) -> Dependency(C) -> PythonFallback(D)")},
        {"duplicate_edge_walked_twice", with_abcd({edge("a", "b"), edge("a", "b"), root("a")}),
         traced("Query(A) -> Format(B) -> Format(B)")},
        {"descendant_reached_again_after_its_walk",
         with_abcd({edge("a", "b"), edge("b", "c"), edge("a", "c"), root("a")}),
         traced("Query(A) -> Format(B) -> Dependency(C) -> Dependency(C)")},
        {"roots_in_order_added", with_abcd({root("c"), root("a")}), traced("Dependency(C) -> Query(A)")},
        {"root_added_twice", with_abcd({edge("a", "b"), root("a"), root("a")}),
         traced("Query(A) -> Format(B) -> Query(A) -> Format(B)")},
        {"root_also_reached_by_edge", with_abcd({edge("a", "b"), root("a"), root("b")}),
         traced("Query(A) -> Format(B) -> Format(B)")},
        {"unreachable_dangling_edge_ignored", with_abcd({edge("d", "missing"), root("a")}), traced("Query(A)")},
        {"edge_list_without_node_ignored", with_abcd({edge("ghost", "a"), edge("ghost", "ghost"), root("b")}),
         traced("Format(B)")},
        {"short_circuit_skips_every_successor",
         with_abcd({node("m", short_circuit("M")), edge("m", "a"), edge("m", "missing"), edge("m", "m"), root("m"),
                    root("b")}),
         traced("Middleware(M) [SHORT-CIRCUIT] -> Format(B)")},
        {"short_circuit_mid_walk_continues_with_siblings",
         with_abcd({node("m", short_circuit("M")), edge("a", "m"), edge("m", "b"), edge("a", "c"), root("a")}),
         traced("Query(A) -> Middleware(M) [SHORT-CIRCUIT] -> Dependency(C)")},
        {"lowercase_key_walks_successors",
         with_abcd({node("m", Middleware{"M", {{"x-short-circuit", "1"}}}), edge("m", "a"), root("m")}),
         traced("Middleware(M) -> Query(A)")},
        {"replaced_node_keeps_edges_and_roots",
         with_abcd({edge("a", "b"), root("a"), node("a", PythonFallback{"Z"})}),
         traced("PythonFallback(Z) -> Format(B)")},
        {"replacement_by_short_circuit_stops_walk",
         with_abcd({edge("a", "b"), root("a"), node("a", short_circuit("Z"))}),
         traced("Middleware(Z) [SHORT-CIRCUIT]")},
        {"node_added_after_its_edges", {edge("x", "y"), root("x"), node("y", Format{"Y", ""}), node("x", Query{"X", ""})},
         traced("Query(X) -> Format(Y)")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // build returns a fresh graph for each case, so no case sees another case's nodes or
        // roots.
        const auto result = build(c.steps).execute();
        // The streamed message is evaluated only when the assertion fails, that is when ok() is
        // false, so error() is read only on a failed result. ASSERT also ends this iteration
        // before value() is read.
        ASSERT_TRUE(result.ok()) << result.error().message();
        EXPECT_EQ(result.value(), c.expected);
    }
}

// The walk stops at the first error met in walk order, and no partial trace is returned. A cycle
// is reported only when a node is reached while it is still on the current path. Reaching a node
// again after its walk has finished is fine, as descendant_reached_again_after_its_walk shows.
TEST(execution_graph, failing_walks) {
    struct Case {
        std::string_view title;
        std::vector<Step> steps;
        GraphError expected;
    };
    // Built once and compared by value. EXPECT_EQ on GraphError relies on its equality operator,
    // and PrintTo above renders any mismatch.
    const GraphError cycle = GraphError::cycle_detected();
    // Worked example, cycle_reached_after_finished_branch: edges a->b, a->c, c->a, root a. The
    // walk labels A, finishes B, labels C, then reaches a while a is still on the path, giving a
    // cycle. In cycle_before_later_missing, a's first successor is a itself, so the cycle is found
    // before the missing node is reached.
    const std::vector<Case> cases = {
        {"missing_root", with_abcd({root("nope")}), GraphError::node_not_found("nope")},
        {"root_with_edges_but_no_node", with_abcd({edge("ghost", "a"), root("ghost")}),
         GraphError::node_not_found("ghost")},
        {"dangling_edge_reached", with_abcd({edge("a", "b"), edge("b", "gone"), root("a")}),
         GraphError::node_not_found("gone")},
        {"first_failure_wins", with_abcd({edge("a", "x"), edge("a", "y"), root("a")}), GraphError::node_not_found("x")},
        {"later_root_missing_discards_trace", with_abcd({edge("a", "b"), root("a"), root("zzz")}),
         GraphError::node_not_found("zzz")},
        {"self_loop", with_abcd({edge("a", "a"), root("a")}), cycle},
        {"two_cycle", with_abcd({edge("a", "b"), edge("b", "a"), root("a")}), cycle},
        {"cycle_below_the_root", with_abcd({edge("a", "b"), edge("b", "c"), edge("c", "d"), edge("d", "b"), root("a")}),
         cycle},
        {"cycle_reached_after_finished_branch",
         with_abcd({edge("a", "b"), edge("a", "c"), edge("c", "a"), root("a")}), cycle},
        {"cycle_before_later_missing", with_abcd({edge("a", "a"), edge("a", "missing"), root("a")}), cycle},
        {"later_root_cycle_discards_trace", with_abcd({root("b"), edge("c", "c"), root("c")}), cycle},
        {"lowercase_key_middleware_self_loop",
         with_abcd({node("m", Middleware{"M", {{"x-short-circuit", "1"}}}), edge("m", "m"), root("m")}), cycle},
        {"replacement_removing_short_circuit_exposes_cycle",
         with_abcd({node("m", short_circuit("M")), edge("m", "m"), root("m"), node("m", Query{"M", ""})}), cycle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const auto result = build(c.steps).execute();
        // The streamed value() is evaluated only when ok() was true, so it is read only on a
        // successful result.
        ASSERT_FALSE(result.ok()) << result.value();
        EXPECT_EQ(result.error(), c.expected);
    }
}

// execute is called twice on the same const graph, which checks that a run leaves nothing behind
// that changes the next one. Both runs should give A, B, C, C, then C again for the second root.
TEST(execution_graph, repeated_execution_gives_same_result) {
    const ExecutionGraph graph =
        build(with_abcd({edge("a", "b"), edge("b", "c"), edge("a", "c"), root("a"), root("c")}));
    const auto first = graph.execute();
    const auto second = graph.execute();
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(first.value(), second.value());
}

// One million nodes, so the walk must handle a single path a million nodes deep.
constexpr std::size_t chain_length = 1'000'000;

std::string chain_id(std::size_t i) {
    // For example, chain_id(12) is "n12".
    std::string id = "n";
    id += std::to_string(i);
    return id;
}

// n0 -> n1 -> ... -> n<length-1>, each a Query named after its id, rooted at n0.
ExecutionGraph chain(std::size_t length) {
    // Each node is added before the edge into it from its predecessor. n0 has no incoming edge
    // until million_node_chain closes the loop, and the root is added last.
    ExecutionGraph graph;
    for (std::size_t i = 0; i < length; ++i) {
        graph.add_node(chain_id(i), Query{chain_id(i), ""});
        if (i > 0) {
            graph.add_edge(chain_id(i - 1), chain_id(i));
        }
    }
    graph.add_root(chain_id(0));
    return graph;
}

// Reads the trace label by label rather than comparing against a rebuilt copy.
void expect_chain_trace(std::string_view text, std::size_t length) {
    // In this void helper a failed ASSERT returns at once, so the label loop never reads text that
    // lacks the prefix.
    ASSERT_TRUE(text.starts_with(prefix));
    text.remove_prefix(prefix.size());
    for (std::size_t i = 0; i < length; ++i) {
        // The first label has no separator. i = 0 expects "Query(n0)", and i = 1 expects " ->
        // Query(n1)".
        const std::string expected = (i == 0 ? "" : " -> ") + ("Query(" + chain_id(i) + ")");
        if (!text.starts_with(expected)) {
            // FAIL returns from the helper, so only the first mismatch is reported. It shows the
            // index and a short snippet of the text at that point.
            FAIL() << "label " << i << " differs: " << text.substr(0, expected.size() + 8);
        }
        text.remove_prefix(expected.size());
    }
    // After all length labels have been consumed, anything left means the trace has extra labels.
    EXPECT_TRUE(text.empty()) << "trailing text: " << text.substr(0, 40);
}

// One graph, grown in stages, so the chain is built only once.
TEST(execution_graph, million_node_chain) {
    // Three stages share one graph: a clean walk, then a dangling edge at the far end, then a loop
    // through every node. Each stage adds to the graph that the previous stage left behind.
    ExecutionGraph graph = chain(chain_length);
    const auto walked = graph.execute();
    ASSERT_TRUE(walked.ok()) << walked.error().message();
    expect_chain_trace(walked.value(), chain_length);

    const std::string last = chain_id(chain_length - 1);
    // "tail" has no node yet, so the walk reaches the end of the chain and then fails. The error
    // replaces the million-label trace.
    graph.add_edge(last, "tail");
    const auto dangling = graph.execute();
    ASSERT_FALSE(dangling.ok());
    EXPECT_EQ(dangling.error(), GraphError::node_not_found("tail"));

    graph.add_node("tail", PythonFallback{"tail"});
    // tail -> n0 closes a loop. n0 is still on the path when it is reached again, so the whole
    // chain is one cycle.
    graph.add_edge("tail", chain_id(0));
    const auto looped = graph.execute();
    ASSERT_FALSE(looped.ok());
    EXPECT_EQ(looped.error(), GraphError::cycle_detected());
}


// --- shared nodes: each traced once per path, each walked once -------------

// The walk as first written: recursive, no memory of earlier walks, so a
// node reached along k paths is walked k times. The reference for small
// graphs; ids and successors as the tests build them.
struct Reference {
    // Indexed by position. An empty optional is an id with no node whose outgoing edges are still
    // added by build.
    std::vector<std::optional<ExecutionNode>> nodes;
    // Successor indices in edge order, one list per node. Duplicates are kept and are walked once
    // each.
    std::vector<std::vector<std::size_t>> successors;
    // Root indices in order. Repeats are allowed, and each repeat walks its root again.
    std::vector<std::size_t> roots;

    // Returns either the full trace or the first error, the same two outcomes as
    // ExecutionGraph::execute, so the test can compare them directly.
    std::variant<std::string, GraphError> execute() const {
        std::vector<std::string> labels;
        std::set<std::size_t> path;
        // Recursive depth-first visit. It returns the first error found below node i, or nullopt
        // when the subtree walks cleanly.
        std::function<std::optional<GraphError>(std::size_t)> visit = [&](std::size_t i) -> std::optional<GraphError> {
            // A missing node is never put on path, so reaching one can only report node_not_found,
            // using the same "v" id that build gave the graph.
            if (!nodes[i]) return GraphError::node_not_found(id(i));
            if (path.contains(i)) return GraphError::cycle_detected();
            // The label is pushed before the successors are visited, which gives pre-order.
            labels.push_back(quelm_graph::label(*nodes[i]));
            // Returning before the insert and the successor loop means a short-circuiting node
            // never enters path and none of its successors is visited, not even itself or a
            // missing one.
            if (quelm_graph::short_circuits(*nodes[i])) return std::nullopt;
            path.insert(i);
            for (const std::size_t next : successors[i]) {
                // The first error is passed straight up without cleaning path. The whole walk is
                // abandoned, so the leftover entries never matter.
                if (auto error = visit(next)) return error;
            }
            path.erase(i);
            return std::nullopt;
        };
        for (const std::size_t r : roots) {
            // An error under a later root is returned on its own, and the labels already collected
            // from earlier roots are discarded.
            if (auto error = visit(r)) return *error;
        }
        std::string out(prefix);
        // The separator goes only between labels, so with no labels the result is exactly the
        // prefix.
        for (std::size_t k = 0; k < labels.size(); ++k) out += (k ? " -> " : "") + labels[k];
        return out;
    }

    // For example, index 3 becomes "v3". Both build and the not-found error use this id, so errors
    // from the two walks compare equal.
    static std::string id(std::size_t i) { return "v" + std::to_string(i); }

    ExecutionGraph build() const {
        ExecutionGraph graph;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            // Missing nodes are skipped, but their outgoing edges are still added, like the ghost
            // edges in successful_walks.
            if (nodes[i]) graph.add_node(id(i), *nodes[i]);
            for (const std::size_t next : successors[i]) graph.add_edge(id(i), id(next));
        }
        // Roots are added after all nodes and edges, in the same order as ref.roots.
        for (const std::size_t r : roots) graph.add_root(id(r));
        return graph;
    }
};

// Random small graphs, mostly acyclic with many shared nodes, some with a
// back edge, a missing node or a short-circuiting middleware: the result,
// or the first error, is the reference's.
TEST(execution_graph, shared_nodes_agree_with_the_per_path_walk) {
    // The fixed seed makes every run build the same 3000 graphs, and the SCOPED_TRACE names the
    // graph that disagreed.
    constexpr int graphs = 3000;
    constexpr std::size_t most_nodes = 9;
    std::mt19937 random(20261213);
    // True for about percent out of every hundred draws.
    auto chance = [&](int percent) { return static_cast<int>(random() % 100) < percent; };
    for (int g = 0; g < graphs; ++g) {
        Reference ref;
        // Graphs have between 1 and 9 ids.
        const std::size_t n = 1 + random() % most_nodes;
        ref.nodes.resize(n);
        ref.successors.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string name = "N" + std::to_string(i);
            // About 4% of ids get no node, so any edge into them dangles.
            if (chance(4)) continue;  // missing
            if (chance(8)) {
                ref.nodes[i] = short_circuit(name);
            } else {
                // Odd indices become Query nodes and even indices become Format nodes, all named
                // "N<i>".
                ref.nodes[i] = i % 2 ? ExecutionNode(Query{name, ""}) : ExecutionNode(Format{name, "json"});
            }
        }
        for (std::size_t i = 0; i < n; ++i) {
            // Zero to three edges per node, drawn independently, so duplicate edges and diamonds
            // are common.
            const std::size_t edges = random() % 4;
            for (std::size_t e = 0; e < edges; ++e) {
                // Forward edges (shared nodes, diamonds); now and then a back edge.
                if (i + 1 < n && !chance(3)) {
                    // The target is drawn from i+1 to n-1, which keeps these edges acyclic. For
                    // example, with i = 2 and n = 5, the target is 3 + random() % 2, so 3 or 4.
                    // The i + 1 < n test keeps the modulus above zero for the last node.
                    ref.successors[i].push_back(i + 1 + random() % (n - i - 1));
                } else {
                    // Any index, including i itself, can be drawn here, so self-loops and back
                    // edges make cycles possible. The last node's edges always come from this
                    // branch.
                    ref.successors[i].push_back(random() % n);
                }
            }
        }
        const std::size_t roots = 1 + random() % 3;
        // One to three roots, drawn with repeats allowed.
        for (std::size_t r = 0; r < roots; ++r) ref.roots.push_back(random() % n);

        SCOPED_TRACE("graph " + std::to_string(g));
        const auto expected = ref.execute();
        const auto result = ref.build().execute();
        // A text from the reference must match the graph's trace exactly. Otherwise the graph must
        // fail with an equal error.
        if (const auto* text = std::get_if<std::string>(&expected)) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            ASSERT_EQ(result.value(), *text);
        } else {
            ASSERT_FALSE(result.ok()) << result.value();
            ASSERT_EQ(result.error(), std::get<GraphError>(expected));
        }
    }
}

// d0 -> {l0, r0} -> d1 -> {l1, r1} -> ... -> d<n>, rooted at d0: d<k> is
// reached along 2^k paths.
ExecutionGraph diamonds(std::size_t n) {
    // Builds 3n+1 nodes. Each d<k> fans out to l<k> and r<k>, which both lead to d<k+1>, so the
    // number of paths to d<k> doubles at each step, giving 2^k.
    ExecutionGraph graph;
    for (std::size_t k = 0; k <= n; ++k) {
        const std::string d = "d" + std::to_string(k);
        graph.add_node(d, Query{d, ""});
        // The last d gets no sides, so the diamonds end at d<n>.
        if (k == n) break;
        for (const char* side : {"l", "r"}) {
            const std::string s = side + std::to_string(k);
            graph.add_node(s, Dependency{s, ""});
            graph.add_edge(d, s);
            // The edge to d<k+1> is added before that node exists. The graph accepts edges to
            // nodes added later, as node_added_after_its_edges shows.
            graph.add_edge(s, "d" + std::to_string(k + 1));
        }
    }
    graph.add_root("d0");
    return graph;
}

// The trace length bound holds to the byte, the refusal says how long the
// trace would have been, and a trace too long for 64 bits is still refused.
TEST(execution_graph, traces_over_the_bound_are_refused_before_being_built) {
    // The unbounded walk of ten diamonds supplies the exact trace size that the first two cases
    // sit on and one byte below.
    const auto whole = diamonds(10).execute();
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    const std::size_t bytes = whole.value().size();
    struct Case {
        std::string_view title;
        std::size_t diamonds;
        std::size_t limit;
        std::optional<std::uint64_t> refused_bytes;  // none: accepted
        bool refused = true;
    };
    const std::vector<Case> cases = {
        {"exactly_at_the_bound", 10, bytes, std::nullopt, false},
        {"one_byte_over", 10, bytes - 1, bytes},
        {"twenty_eight_diamonds", 28, max_trace_bytes, std::nullopt},
        {"past_64_bits", 80, max_trace_bytes, UINT64_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        // Runs execute with an explicit byte limit instead of the default one.
        const auto result = diamonds(c.diamonds).execute(c.limit);
        if (!c.refused) {
            ASSERT_TRUE(result.ok()) << result.error().message();
            // An accepted trace equals the unbounded one, so the limit does not alter the output.
            EXPECT_EQ(result.value(), whole.value());
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), GraphError::Kind::TraceTooLarge);
        EXPECT_EQ(result.error().limit(), c.limit);
        // The reported size is always above the limit. For one_byte_over it must equal bytes
        // exactly, and for 80 diamonds it must be UINT64_MAX.
        EXPECT_GT(result.error().trace_bytes(), c.limit);
        if (c.refused_bytes) {
            EXPECT_EQ(result.error().trace_bytes(), *c.refused_bytes);
        }
        EXPECT_TRUE(result.error().message().starts_with("Execution trace too large: ")) << result.error().message();
    }
}

// The trace of n diamonds, counted label by label.
TEST(execution_graph, diamonds_trace_every_path) {
    // With n = 12, d12 appears 4096 times, so the trace is long but stays well within the default
    // limit.
    constexpr std::size_t n = 12;
    const auto result = diamonds(n).execute();
    ASSERT_TRUE(result.ok()) << result.error().message();
    std::string_view text = result.value();
    // The prefix is stripped so that the label search runs over labels only.
    text.remove_prefix(prefix.size());
    // d<k> is traced once per path to it: 2^k times.
    for (std::size_t k = 0; k <= n; ++k) {
        const std::string label = "Query(d" + std::to_string(k) + ")";
        std::size_t count = 0;
        for (std::size_t at = text.find(label); at != std::string_view::npos; at = text.find(label, at + 1)) {
            // A match counts only when the text after it is a space or the end of the trace.
            if (at + label.size() == text.size() || text[at + label.size()] == ' ') ++count;
        }
        // For example, k = 3 must give 8 occurrences.
        EXPECT_EQ(count, std::size_t{1} << k) << label;
    }
    // Successors are walked in edge order and l<k> gets its edge before r<k>, so the trace dives
    // down the left side first.
    EXPECT_TRUE(text.starts_with("Query(d0) -> Dependency(l0) -> Query(d1) -> Dependency(l1)"));
}

}  // namespace
