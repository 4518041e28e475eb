// QuelmEngine: the Python class that owns the route tree and the metrics
// buffer of one server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "binding/asgi/http_flow.hpp"
#include "binding/asgi/scope.hpp"
#include "binding/toolkit/py.hpp"
#include "metrics/metrics.hpp"
#include "http/method.hpp"
#include "core/server.hpp"
#include "router/router.hpp"

namespace quelm_binding {

struct Engine {
    quelm_metrics::MetricsBuffer metrics;
    // Absent once the server has taken it.
    std::unique_ptr<quelm_router::Router> router = std::make_unique<quelm_router::Router>();
    std::atomic<std::uint32_t> next_handler_id{1};
    std::atomic<bool> running{false};
    // Set while run() serves with the GIL released: other threads' calls on
    // this engine are refused rather than racing with it.
    std::atomic<bool> borrowed{false};
    // How run() drains; the command line shortens it (see _set_drain).
    std::chrono::milliseconds drain_timeout = quelm_core::default_drain_timeout;
    bool drain_ends_when_idle = false;
    // Idle time allowed between requests on a connection (see _set_keep_alive).
    std::optional<std::chrono::milliseconds> keep_alive_idle;
    // Proxy headers and root path for every scope (see _set_proxy).
    std::shared_ptr<const ScopeOptions> scope_options;
    // The command line's logging (see _set_logging): off for a bare run().
    bool access_log = false;
    bool startup_line = false;
    // Serves TLS with it when set (see _set_tls).
    std::shared_ptr<boost::asio::ssl::context> tls;
    // What run() allows a request (see _set_limits): the time to the
    // response start (nullopt: no limit), the body size, and the requests
    // served by the application at once (0: no limit).
    std::optional<std::chrono::milliseconds> response_start_timeout = default_response_start_timeout;
    std::uint64_t max_body_size = quelm_core::max_buffered_body;
    std::size_t max_concurrency = 0;

    std::uint32_t take_handler_id() noexcept { return next_handler_id.fetch_add(1); }
};

// Unicode upper-casing of a Python str, then an exact lookup; the error
// names the method as it was passed.
quelm_base::Result<quelm_http::Method, std::string> parse_method(PyObject* name);
// The same for a name that is already upper case.
quelm_base::Result<quelm_http::Method, std::string> parse_method(std::string_view upper_name);

PyTypeObject* create_engine_type(PyObject* module);

}  // namespace quelm_binding
