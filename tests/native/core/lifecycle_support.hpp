// A small application for the timeout and drain tests: answers at once,
// after a pause, when let go, or with the body it read, and remembers how
// body reads ended.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server.hpp"
#include "test_support.hpp"

namespace quelm_test {

struct LifecycleApp {
    // /held waits until this is set (or 10 s pass).
    std::atomic<bool> release{false};
    // How long /slow takes.
    std::chrono::milliseconds slow_pause{600};
    std::atomic<int> held{0};
    std::mutex mutex;
    std::vector<std::string> body_errors;

    static constexpr std::size_t held_body_size = 1024 * 1024;

    static std::shared_ptr<quelm_router::Router> router() {
        auto r = std::make_shared<quelm_router::Router>();
        std::uint32_t id = 1;
        for (const char* path : {"/hello", "/slow", "/held"}) (void)r->add_route(quelm_http::Method::GET, path, id++);
        (void)r->add_route(quelm_http::Method::POST, "/echo", id++);
        return r;
    }

    quelm_core::RequestHandler handler() {
        return quelm_core::make_request_handler(
            [this](quelm_core::RequestRecord&& request) -> asio::awaitable<quelm_core::Response> {
                return serve(std::move(request));
            });
    }

    asio::awaitable<quelm_core::Response> serve(quelm_core::RequestRecord request) {
        using quelm_base::Bytes;
        const std::string path(request.path());
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (path == "/slow") {
            timer.expires_after(slow_pause);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (path == "/held") {
            ++held;
            for (int i = 0; i < 2000 && !release.load(); ++i) {
                timer.expires_after(std::chrono::milliseconds(5));
                co_await timer.async_wait(asio::use_awaitable);
            }
            co_return quelm_core::Response::full(200, {}, Bytes(std::string(held_body_size, 'h')));
        }
        if (path == "/echo") {
            auto body = co_await request.body().read_all();
            if (!body) {
                std::lock_guard lock(mutex);
                body_errors.emplace_back(quelm_core::to_string(body.error()));
                co_return quelm_core::Response::full(500, {}, Bytes{});
            }
            co_return quelm_core::Response::full(200, {}, Bytes(std::move(body).value()));
        }
        co_return quelm_core::Response::full(200, {}, Bytes::borrow("hello"));
    }

    std::vector<std::string> seen_body_errors() {
        std::lock_guard lock(mutex);
        return body_errors;
    }
};

// True when `fd` has something to read (or has been closed) within `ms`.
inline bool readable_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace quelm_test
