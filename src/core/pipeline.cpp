// Hook lists, the handler slot and the execution of a matched request.
#include "core/pipeline.hpp"

#include <mutex>
#include <utility>

#include "log/log.hpp"

namespace quelm_core {

namespace {

constexpr std::string_view pipeline_target = "quelm_core::pipeline";

Response rejection(std::uint16_t status) {
    return Response::full(status, {{"content-type", "application/json"}},
                          quelm_http::SharedBytes::from_static(rejected_body));
}

}  // namespace

void Pipeline::set_handler(RequestHandler handler) {
    RequestHandler previous;
    {
        std::unique_lock lock(handler_mutex_);
        previous = std::exchange(handler_, std::move(handler));
    }
    // `previous` is released here, outside the lock.
}

RequestHandler Pipeline::handler() const {
    std::shared_lock lock(handler_mutex_);
    return handler_;
}

void Pipeline::add_pre_routing_hook(PreRoutingHook hook) {
    std::unique_lock lock(pre_mutex_);
    pre_hooks_.push_back(std::move(hook));
}

void Pipeline::add_post_response_hook(PostResponseHook hook) {
    std::unique_lock lock(post_mutex_);
    post_hooks_.push_back(std::move(hook));
}

asio::awaitable<Response> Pipeline::execute(IncomingRequest request, quelm_http::Method method, std::string_view path,
                                            const quelm_router::MatchResult& match, tcp::endpoint peer,
                                            std::optional<tcp::endpoint> local) const {
    {
        std::shared_lock lock(pre_mutex_);
        for (const auto& hook : pre_hooks_) {
            const HookAction action = (*hook)(method, path);
            if (action.rejected()) {
                quelm_log::log(quelm_log::Level::trace, pipeline_target,
                               "Request rejected by pre-routing hook: {} {} -> {}", quelm_http::to_string(method),
                               path, action.status());
                co_return rejection(action.status());
            }
        }
    }

    Response response;
    if (RequestHandler handler = this->handler()) {
        response = co_await (*handler)(std::move(request), method, path, match.params, std::move(peer),
                                       std::move(local));
    } else {
        response = box_full_response(quelm_http::HttpResponse::internal_error());
    }

    const std::uint16_t status = response.status;
    std::vector<PostResponseHook> hooks;
    {
        std::shared_lock lock(post_mutex_);
        hooks = post_hooks_;
    }
    for (const auto& hook : hooks) co_await (*hook)(method, path, status);
    co_return response;
}

}  // namespace quelm_core
