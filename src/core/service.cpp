// Method mapping, request-path extraction and route dispatch.
#include "core/service.hpp"

#include <string>
#include <utility>

#include "log/log.hpp"

namespace quelm_core {

namespace {

constexpr std::string_view connection_target = "quelm_core::connection";

}  // namespace

quelm_http::Method map_method(std::string_view method_text) noexcept {
    return quelm_http::method_from_name(method_text).value_or(quelm_http::Method::GET);
}

std::string_view request_path(std::string_view target) noexcept {
    std::string_view path = target;
    if (!path.starts_with('/') && path != "*") {
        // absolute-form "scheme://authority/path?query": skip to the path.
        const auto scheme_end = path.find("://");
        if (scheme_end != std::string_view::npos) {
            path.remove_prefix(scheme_end + 3);
            const auto slash = path.find_first_of("/?#");
            path = slash == std::string_view::npos || path[slash] != '/' ? std::string_view{} : path.substr(slash);
        } else {
            // authority-form (CONNECT host:port) has no path.
            path = {};
        }
    }
    // The path ends at the query or at a fragment (which clients should
    // not send, but some do).
    path = path.substr(0, path.find_first_of("?#"));
    return path.empty() ? std::string_view("/") : path;
}

QuelmService::QuelmService(tcp::endpoint peer, std::optional<tcp::endpoint> local,
                           std::shared_ptr<const quelm_router::Router> router, std::shared_ptr<const Pipeline> pipeline)
    : peer_(std::move(peer)), local_(std::move(local)), router_(std::move(router)), pipeline_(std::move(pipeline)) {}

asio::awaitable<Response> QuelmService::call(IncomingRequest request) const {
    const quelm_http::Method method = map_method(request.head.method());
    // Owned: the head moves on to the handler with the request.
    const std::string path(request_path(request.head.target()));

    const quelm_router::MatchResult match = router_->match_route(method, path);
    if (!match.found) {
        quelm_log::log(quelm_log::Level::trace, connection_target, "No route match: {} {}",
                       quelm_http::to_string(method), path);
        co_return box_full_response(quelm_http::HttpResponse::not_found());
    }
    quelm_log::log(quelm_log::Level::trace, connection_target, "Route matched: {} {} -> handler {} ({} params)",
                   quelm_http::to_string(method), path, match.handler_id, match.params.size());
    co_return co_await pipeline_->execute(std::move(request), method, path, match, peer_, local_);
}

}  // namespace quelm_core
