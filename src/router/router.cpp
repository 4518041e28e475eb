// Route tree insertion, freezing and matching.
#include "router/router.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace quelm_router {

namespace {

using Slot = std::optional<std::uint32_t>;

Node& append_static(Node& parent, std::string_view text) {
    auto child = std::make_unique<Node>();
    child->prefix = std::string(text);
    parent.children.push_back(std::move(child));
    return *parent.children.back();
}

// Cuts `node`'s prefix after `at` bytes: everything the node held moves to a
// new only child carrying the rest of the prefix.
void split(Node& node, std::size_t at) {
    std::string head = node.prefix.substr(0, at);
    auto tail = std::make_unique<Node>(std::move(node));
    tail->prefix.erase(0, at);
    node = Node{};
    node.kind = tail->kind;
    node.prefix = std::move(head);
    node.children.push_back(std::move(tail));
}

Node& insert_static(Node& parent, std::string_view text) {
    if (text.empty()) return parent;
    auto it = std::find_if(parent.children.begin(), parent.children.end(),
                           [&](const auto& child) { return child->prefix.front() == text.front(); });
    if (it == parent.children.end()) return append_static(parent, text);

    Node& child = **it;
    const auto common = static_cast<std::size_t>(
        std::mismatch(text.begin(), text.end(), child.prefix.begin(), child.prefix.end()).first - text.begin());
    if (common < child.prefix.size()) {
        split(child, common);
        return common < text.size() ? append_static(child, text.substr(common)) : child;
    }
    if (common == text.size()) return child;
    // Continue below the child so that a remainder sharing a prefix with one
    // of its children lands in that child: re-registering a nested route
    // then replaces it, and no duplicate sibling shadows a later route.
    return insert_static(child, text.substr(common));
}

Node& insert_param(Node& parent, std::string_view name) {
    // The name registered first at a position is the one reported.
    if (!parent.param_child) {
        parent.param_child = std::make_unique<ParamNode>();
        parent.param_child->name = std::string(name);
        parent.param_child->node.kind = NodeKind::Param;
        parent.param_child->node.param_name = std::string(name);
    }
    return parent.param_child->node;
}

Node& insert_catch_all(Node& parent, std::string_view name) {
    if (!parent.catch_all_child) {
        parent.catch_all_child = std::make_unique<Node>();
        parent.catch_all_child->kind = NodeKind::CatchAll;
        parent.catch_all_child->catch_all_name = std::string(name);
    }
    return *parent.catch_all_child;
}

bool starts_with_folded(std::string_view text, std::string_view prefix) noexcept {
    return text.size() >= prefix.size() && quelm_base::iequals(text.substr(0, prefix.size()), prefix);
}

std::string_view name_of(const std::optional<std::string>& name) noexcept {
    return name ? std::string_view(*name) : std::string_view();
}

// Which handler slot a lookup reads: one method's, or the first slot set
// under any method.
class SlotPick {
public:
    static SlotPick of(quelm_http::Method method) noexcept { return SlotPick(quelm_http::index_of(method)); }
    static SlotPick any() noexcept { return SlotPick(quelm_http::method_count); }

    Slot operator()(const Node::HandlerSlots& handlers) const noexcept {
        if (slot_ < handlers.size()) return handlers[slot_];
        for (const Slot& handler : handlers) {
            if (handler) return handler;
        }
        return std::nullopt;
    }

private:
    explicit SlotPick(std::size_t slot) noexcept : slot_(slot) {}
    std::size_t slot_;
};

class Matcher {
public:
    Matcher(SlotPick pick, Params& params, bool& other_method) noexcept
        : pick_(pick), params_(params), other_method_(other_method) {}

    // Each call descends one level of the tree and every level below the
    // root consumes at least one byte, so the recursion depth is bounded by
    // the depth of the registered templates whatever the request path is.
    Slot match(const Node& node, std::string_view rest, std::uint32_t offset) const noexcept {
        if (!starts_with_folded(rest, node.prefix)) return std::nullopt;
        if (rest.size() == node.prefix.size()) return pick(node.handlers);

        const std::string_view tail = rest.substr(node.prefix.size());
        const auto at = offset + static_cast<std::uint32_t>(node.prefix.size());

        for (const auto& child : node.children) {
            if (Slot found = match(*child, tail, at)) return found;
        }

        if (node.param_child) {
            const std::size_t len = std::min(tail.find('/'), tail.size());
            if (len > 0) {
                const ParamNode& param = *node.param_child;
                const std::size_t mark = params_.size();
                params_.push_back({param.name, at, static_cast<std::uint32_t>(len)});
                // A value that is the whole remainder settles the lookup:
                // the catch-all is not tried.
                if (len == tail.size()) {
                    Slot found = pick(param.node.handlers);
                    if (!found) params_.truncate(mark);
                    return found;
                }
                if (Slot found = match(param.node, tail.substr(len), at + static_cast<std::uint32_t>(len))) {
                    return found;
                }
                params_.truncate(mark);
            }
        }

        if (node.catch_all_child) {
            const Node& catch_all = *node.catch_all_child;
            Slot found = pick(catch_all.handlers);
            if (found) params_.push_back({name_of(catch_all.catch_all_name), at, static_cast<std::uint32_t>(tail.size())});
            return found;
        }
        return std::nullopt;
    }

private:
    // The slot asked for; a terminal the walk reaches that only other
    // methods serve is noted on the way, so a miss knows whether any route
    // takes the path without walking the tree again.
    Slot pick(const Node::HandlerSlots& handlers) const noexcept {
        Slot found = pick_(handlers);
        if (!found && !other_method_) {
            other_method_ = std::any_of(handlers.begin(), handlers.end(), [](const Slot& slot) { return slot.has_value(); });
        }
        return found;
    }

    SlotPick pick_;
    Params& params_;
    bool& other_method_;
};

MatchResult lookup(const Node& root, SlotPick pick, std::string_view path) noexcept {
    MatchResult result;
    const std::string_view normalised = normalize_path(path);
    // Parameter offsets are 32-bit.
    if (normalised.size() > std::numeric_limits<std::uint32_t>::max()) return result;

    const Matcher matcher(pick, result.params, result.other_method);
    if (Slot found = matcher.match(root, normalised, 0)) {
        result.handler_id = *found;
        result.found = true;
        result.other_method = false;
    } else {
        result.params.clear();
    }
    return result;
}

}  // namespace

Router::Router() : matching_(std::make_shared<const Node>()) {}

quelm_base::Status<std::string_view> Router::add_route(quelm_http::Method method, std::string_view path,
                                                       std::uint32_t handler_id) {
    const std::vector<Segment> segments = parse_template(normalize_path(path));

    std::unique_lock lock(building_mutex_);
    // Checked under the lock so a route cannot slip in behind a concurrent
    // freeze and be lost.
    if (frozen_.load(std::memory_order_relaxed)) return quelm_base::Err{frozen_error};

    Node* current = &building_;
    for (const Segment& segment : segments) {
        if (segment.kind == SegmentKind::Static) {
            current = &insert_static(*current, segment.text);
        } else if (segment.kind == SegmentKind::Param) {
            current = &insert_param(*current, segment.text);
        } else {
            // Segments after a catch-all are ignored.
            current = &insert_catch_all(*current, segment.text);
            break;
        }
    }
    current->handlers[quelm_http::index_of(method)] = handler_id;
    return quelm_base::Ok{};
}

void Router::freeze() {
    std::unique_lock lock(building_mutex_);
    if (frozen_.load(std::memory_order_relaxed)) return;
    matching_ = std::make_shared<const Node>(std::exchange(building_, Node{}));
    frozen_.store(true, std::memory_order_release);
}

MatchResult Router::match_route(quelm_http::Method method, std::string_view path) const {
    if (!frozen()) return {};
    return lookup(*matching_, SlotPick::of(method), path);
}

MatchResult Router::match_any_method(std::string_view path) const {
    if (!frozen()) return {};
    return lookup(*matching_, SlotPick::any(), path);
}

}  // namespace quelm_router
