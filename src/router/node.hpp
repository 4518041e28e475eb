// Node: one vertex of the route tree. Static children continue with literal
// text; at most one parameter child and one catch-all child hang off a node.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/method.hpp"

namespace quelm_router {

enum class NodeKind : std::uint8_t { Static, Param, CatchAll };

struct ParamNode;

struct Node {
    using HandlerSlots = std::array<std::optional<std::uint32_t>, quelm_http::method_count>;

    Node();
    Node(Node&&) noexcept;
    Node& operator=(Node&&) noexcept;
    ~Node();

    NodeKind kind = NodeKind::Static;
    // Literal text matched here; empty for the root, parameter and catch-all
    // nodes.
    std::string prefix;
    // Static continuations, in insertion order.
    std::vector<std::unique_ptr<Node>> children;
    // Set on the node that sits under a parameter.
    std::optional<std::string> param_name;
    // Set on a catch-all node.
    std::optional<std::string> catch_all_name;
    // One slot per method, indexed by quelm_http::index_of.
    HandlerSlots handlers{};
    std::unique_ptr<ParamNode> param_child;
    std::unique_ptr<Node> catch_all_child;
};

struct ParamNode {
    std::string name;
    // Continues after the parameter's value; its prefix is empty.
    Node node;
};

inline Node::Node() = default;
inline Node::Node(Node&&) noexcept = default;
inline Node& Node::operator=(Node&&) noexcept = default;
inline Node::~Node() = default;

}  // namespace quelm_router
