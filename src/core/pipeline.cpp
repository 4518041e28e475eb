// Hook lists, the handler slot and the execution of a matched request.
#include "core/pipeline.hpp"

#include <mutex>
#include <string>
#include <utility>

#include "log/log.hpp"
#include "metrics/call_timer.hpp"

namespace quelm_core {

namespace {

constexpr std::string_view pipeline_target = "quelm_core::pipeline";

// Every rejection carries the fixed JSON body from rejected_body, whatever status the hook chose.
Response rejection(std::uint16_t status) {
    return Response::full(status, {{"content-type", "application/json"}},
                          quelm_base::Bytes::borrow(rejected_body));
}

// Wraps an already-built response as an awaitable, so execute can return early answers without
// being a coroutine itself.
asio::awaitable<Response> ready(Response response) { co_return response; }

}  // namespace

// The replaced handler is destroyed only after the lock is released. Requests that already copied
// the handler out through handler() keep their own shared reference to it.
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

// As in set_handler, the replaced WebSocket handler is destroyed at the end of the function, after
// the lock is released.
void Pipeline::set_websocket_handler(RequestHandler handler) {
    RequestHandler previous;
    {
        std::unique_lock lock(handler_mutex_);
        previous = std::exchange(websocket_handler_, std::move(handler));
    }
}

void Pipeline::set_metrics(quelm_metrics::MetricsBuffer metrics) {
    std::unique_lock lock(handler_mutex_);
    metrics_ = std::move(metrics);
}

void Pipeline::add_pre_routing_hook(PreRoutingHook hook) {
    std::unique_lock lock(pre_mutex_);
    pre_hooks_.push_back(std::move(hook));
    // This release store pairs with the acquire load in answer_before_handler. Readers still take
    // the shared lock to walk the list; the flag only spares them that lock while the list is
    // empty.
    has_pre_hooks_.store(true, std::memory_order_release);
}

void Pipeline::add_post_response_hook(PostResponseHook hook) {
    std::unique_lock lock(post_mutex_);
    post_hooks_.push_back(std::move(hook));
    has_post_hooks_.store(true, std::memory_order_release);
}

asio::awaitable<Response> Pipeline::execute(RequestRecord request) const {
    // Early answers skip the record boxing and the post-response hooks entirely.
    if (std::optional<Response> answer = answer_before_handler(request)) return ready(std::move(*answer));
    return execute_handler(std::make_unique<RequestRecord>(std::move(request)));
}

std::optional<Response> Pipeline::answer_before_handler(const RequestRecord& request) const {
    if (has_pre_hooks_.load(std::memory_order_acquire)) {
        std::shared_lock lock(pre_mutex_);
        for (const auto& hook : pre_hooks_) {
            // Hooks run in the order they were added. The first one that rejects answers the
            // request, and the hooks after it are not called.
            const HookAction action = (*hook)(request.method_name(), request.path());
            if (action.rejected()) {
                quelm_log::log(quelm_log::Level::trace, pipeline_target,
                               "Request rejected by pre-routing hook: {} {} -> {}", request.method_name(),
                               request.path(), action.status());
                return rejection(action.status());
            }
        }
    }

    // Native only where a GET route takes the path: otherwise the
    // application answers (its 405, say).
    if (request.standard_method() && request.method() == quelm_http::Method::GET && request.routed_by_own_method() &&
        request.path() == quelm_http::hello_path) {
        const quelm_metrics::CallTimer timer;
        // The request is recorded only while a metrics buffer is set; the buffer is copied out
        // under the shared lock.
        if (auto metrics = this->metrics()) metrics->push({"GET", std::string(request.path()), 200, timer.elapsed_ns()});
        return box_full_response(quelm_http::HttpResponse::hello());
    }
    return std::nullopt;
}

asio::awaitable<Response> Pipeline::execute_handler(std::unique_ptr<RequestRecord> request) const {
    std::vector<PostResponseHook> hooks;
    if (has_post_hooks_.load(std::memory_order_acquire)) {
        std::shared_lock lock(post_mutex_);
        // The hook list is copied so that the lock is not held across the co_await suspensions
        // below.
        hooks = post_hooks_;
    }
    // The handler takes the record: the hooks that follow see copies.
    const std::string path = hooks.empty() ? std::string() : std::string(request->path());
    const std::string method = hooks.empty() ? std::string() : std::string(request->method_name());

    Response response;
    if (RequestHandler handler = this->handler(request->kind())) {
        response = co_await (*handler)(std::move(*request));
    } else {
        response = box_full_response(quelm_http::HttpResponse::internal_error());
    }

    // Hooks are awaited one after another, and the response is returned only after the last hook
    // completes.
    const std::uint16_t status = response.status;
    for (const auto& hook : hooks) co_await (*hook)(method, path, status);
    co_return response;
}

RequestHandler Pipeline::handler(RequestKind kind) const {
    std::shared_lock lock(handler_mutex_);
    // For example, a WebSocket request with an empty WebSocket slot goes to handler_; if both
    // slots are empty, the result is null and the request is answered with 500.
    return kind == RequestKind::websocket && websocket_handler_ ? websocket_handler_ : handler_;
}

std::optional<quelm_metrics::MetricsBuffer> Pipeline::metrics() const {
    std::shared_lock lock(handler_mutex_);
    return metrics_;
}

}  // namespace quelm_core
