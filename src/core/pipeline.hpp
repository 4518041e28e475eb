// Pipeline: what happens to a request that matched a route. Pre-routing
// hooks may reject it; the native hello route is answered here; otherwise
// the handler of its kind (HTTP or WebSocket) answers it, and
// post-response hooks see its status. One pipeline serves every connection
// of a server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "core/request_record.hpp"
#include "core/response.hpp"
#include "http/method.hpp"
#include "metrics/metrics.hpp"

namespace quelm_core {

// A request handler: serves routed requests of one kind. Shared by all
// connections and called concurrently from any I/O thread, so it must be
// thread-safe; its tasks may resume on any thread.
//
// The call must return at once with a lazy task; the work happens when the
// task runs. The record stays alive until that task ends, so the task may
// keep it by reference; it may also move the record (or parts of it) along.
using HandlerFunction = std::function<asio::awaitable<Response>(RequestRecord&& request)>;
using RequestHandler = std::shared_ptr<const HandlerFunction>;

template <class F>
RequestHandler make_request_handler(F&& f) {
    return std::make_shared<const HandlerFunction>(std::forward<F>(f));
}

class HookAction {
public:
    static HookAction proceed() noexcept { return HookAction(false, 0); }
    static HookAction reject(std::uint16_t status) noexcept { return HookAction(true, status); }

    bool rejected() const noexcept { return rejected_; }
    std::uint16_t status() const noexcept { return status_; }

private:
    HookAction(bool rejected, std::uint16_t status) noexcept : rejected_(rejected), status_(status) {}
    bool rejected_;
    std::uint16_t status_;
};

// Hooks see the method by its text, so that extension methods (PROPFIND,
// PURGE) pass through them like the standard ones.
using PreRoutingHook =
    std::shared_ptr<const std::function<HookAction(std::string_view method, std::string_view path)>>;
using PostResponseHook = std::shared_ptr<const std::function<asio::awaitable<void>(
    std::string_view method, std::string_view path, std::uint16_t status)>>;

inline constexpr std::string_view rejected_body = "{\"detail\":\"Request rejected\"}";

class Pipeline {
public:
    Pipeline() = default;
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // Installs or replaces the handler (a null handler empties the slot).
    void set_handler(RequestHandler handler);
    RequestHandler handler() const;
    // The handler of WebSocket requests; while the slot is empty they go to
    // the handler above like any other request.
    void set_websocket_handler(RequestHandler handler);
    // Where the requests the pipeline answers itself are recorded.
    void set_metrics(quelm_metrics::MetricsBuffer metrics);
    void add_pre_routing_hook(PreRoutingHook hook);
    void add_post_response_hook(PostResponseHook hook);

    // Runs a request through the hooks and then answers it: GET
    // /api/v1/hello natively when a GET route took it, anything else
    // through the handler of its kind. Never fails: a rejecting hook
    // answers its status with the rejection body, a missing handler
    // answers 500.
    //
    // Not a coroutine: what is answered before any handler (a hook's
    // rejection, the native hello) comes in a small frame, and only a
    // request for a handler gets the frame that holds it.
    asio::awaitable<Response> execute(RequestRecord request) const;

private:
    // A pre-routing hook's rejection or the native hello, if either
    // answers the request.
    std::optional<Response> answer_before_handler(const RequestRecord& request) const;
    // The handler's answer, then the post-response hooks.
    // The record comes boxed: the frames of this task and of the handler's
    // then hold a pointer or a reference, not the record itself, and stay
    // small enough for Asio's frame cache.
    asio::awaitable<Response> execute_handler(std::unique_ptr<RequestRecord> request) const;
    RequestHandler handler(RequestKind kind) const;
    std::optional<quelm_metrics::MetricsBuffer> metrics() const;

    // Why reader-writer locks: requests only read these lists, concurrently;
    // writers (set_handler, adding hooks) are rare. Pre-routing hooks run
    // under the shared lock (they are synchronous); the handler and the
    // post-response hooks are copied out first, so no lock is held across a
    // suspension.
    mutable std::shared_mutex pre_mutex_;
    std::vector<PreRoutingHook> pre_hooks_;
    mutable std::shared_mutex post_mutex_;
    std::vector<PostResponseHook> post_hooks_;
    // Set once a list gains its first hook (lists only grow): until then a
    // request skips the list's lock.
    std::atomic<bool> has_pre_hooks_{false};
    std::atomic<bool> has_post_hooks_{false};
    mutable std::shared_mutex handler_mutex_;
    RequestHandler handler_;
    RequestHandler websocket_handler_;
    std::optional<quelm_metrics::MetricsBuffer> metrics_;
};

}  // namespace quelm_core
