// Router: maps a method and a request path to the handler id of a registered
// route and the values of its path parameters.
//
// Routes are added to a building tree under an exclusive lock. freeze() moves
// that tree into the immutable matching tree exactly once; from then on
// lookups run concurrently without any lock. Publication: the matching tree
// is written only by the first freeze(), before `frozen_` is set with release
// order, and match_route() reads it only after an acquire load has seen
// `frozen_` set. freeze() therefore happens-before every lookup that touches
// the tree, and lookups pay neither a lock nor a reference-count update.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>

#include "base/result.hpp"
#include "http/method.hpp"
#include "router/node.hpp"
#include "router/params.hpp"
#include "router/path.hpp"

namespace quelm_router {

inline constexpr std::string_view frozen_error = "Router is frozen and cannot accept new routes";

struct MatchResult {
    // Offsets refer to normalize_path(request path); names view the Router's
    // frozen tree.
    Params params;
    // 0 when nothing matched.
    std::uint32_t handler_id = 0;
    bool found = false;
    // Nothing found for the method asked, but a route under another method
    // takes the path: only then is match_any_method worth a second walk.
    bool other_method = false;
};

class Router {
public:
    Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Registers `handler_id` for `method` on the template `path`; a route
    // already present for the same method and template is replaced. Fails
    // only with frozen_error, once the router is frozen.
    quelm_base::Status<std::string_view> add_route(quelm_http::Method method, std::string_view path,
                                                   std::uint32_t handler_id);

    // Publishes the routes added so far for matching. Later calls do nothing.
    void freeze();

    bool frozen() const noexcept { return frozen_.load(std::memory_order_acquire); }

    // Reports nothing found until the router is frozen.
    MatchResult match_route(quelm_http::Method method, std::string_view path) const;
    // Whether any route takes `path`, whatever its method: the first such
    // route in the order match_route tries them, with the handler id of the
    // first method (in slot order) registered on it. Lock-free and
    // allocation-free like match_route.
    MatchResult match_any_method(std::string_view path) const;

private:
    std::shared_mutex building_mutex_;
    Node building_;
    std::shared_ptr<const Node> matching_;
    std::atomic<bool> frozen_{false};
};

}  // namespace quelm_router
