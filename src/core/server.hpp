// Server and ServerBuilder: the listening socket, the accept loop with its
// connection limit and back-off, SIGINT handling and the drain period
// before run ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "core/connection.hpp"
#include "core/pipeline.hpp"
#include "core/request.hpp"
#include "router/router.hpp"

namespace quelm_core {

inline constexpr std::size_t default_max_connections = 65536;
inline constexpr std::chrono::milliseconds default_drain_timeout{30000};
inline constexpr std::uint16_t default_port = 8000;

namespace detail {
struct ShutdownSwitch;
}

// Where a run listens: an address, or the path of a Unix socket.
struct ListenAddress {
    std::optional<tcp::endpoint> endpoint;
    std::string unix_path;
    bool tls = false;

    // "http://127.0.0.1:8000", "https://[::1]:8443" or "unix:/run/app.sock".
    std::string url() const;
};

struct ServerSettings {
    std::chrono::milliseconds drain_timeout = default_drain_timeout;
    // The drain also ends as soon as no connection is open (at most
    // drain_timeout); otherwise it waits drain_timeout in full.
    bool drain_ends_when_idle = false;
    tcp::endpoint listen_address{asio::ip::address_v4::any(), default_port};
    // Reported in the banner; the runtime's thread count is the caller's.
    std::size_t worker_threads = 1;
    std::size_t max_connections = default_max_connections;
    // An already bound, listening socket to adopt, or -1.
    int listener_fd = -1;
    bool tcp_nodelay = true;
    // HTTP/2 is not served: with the flag set, run logs that and serves HTTP/1.1.
    bool http2 = false;
    // Cap on any request body; larger bodies are answered 413.
    // no_body_limit means none.
    std::uint64_t max_body_size = max_buffered_body;
    // See ServiceOptions::unmatched_to_handler.
    bool unmatched_to_handler = false;
    // Requests the handler serves at once (HTTP and WebSocket handshakes);
    // one more is answered 503. 0: no limit.
    std::size_t max_concurrency = 0;
    ConnectionTimeouts timeouts;
    // One info line per answered request under access_target, when the log
    // filter lets them through.
    bool access_log = false;
    // See ConnectionSettings::proxy_trust.
    std::shared_ptr<const quelm_http::TrustedProxies> proxy_trust;
    // Serves TLS on a TCP listener with this context when set.
    std::shared_ptr<asio::ssl::context> tls;
    // Called once the listener is ready (after the banner), with its address.
    std::function<void(const ListenAddress&)> on_listening;
    // Called once when the drain starts, on the server's strand: for what
    // left the connection registry (upgraded connections) to wind down.
    std::function<void()> on_drain;
};

// Why a run could not serve: the system's error and its text.
struct RunFailure {
    boost::system::error_code code;
    std::string message;
};

class Server;

class ServerBuilder {
public:
    // Defaults; worker threads = processors available, 4 if unknown.
    ServerBuilder();
    ServerBuilder(ServerBuilder&& other) noexcept;
    ServerBuilder& operator=(ServerBuilder&& other) noexcept;
    ServerBuilder(const ServerBuilder&) = delete;
    ServerBuilder& operator=(const ServerBuilder&) = delete;
    // Closes a listener descriptor that was never handed to a server.
    ~ServerBuilder();

    ServerBuilder& drain_timeout(std::chrono::milliseconds timeout) noexcept { return set(&ServerSettings::drain_timeout, timeout); }
    ServerBuilder& drain_ends_when_idle(bool enabled) noexcept { return set(&ServerSettings::drain_ends_when_idle, enabled); }
    ServerBuilder& listen_address(tcp::endpoint address) noexcept { return set(&ServerSettings::listen_address, address); }
    // 0 is stored as 1.
    ServerBuilder& worker_threads(std::size_t n) noexcept;
    ServerBuilder& max_connections(std::size_t n) noexcept { return set(&ServerSettings::max_connections, n); }
    // Adopts `fd`, a listening TCP or Unix socket (the server owns and
    // eventually closes it); a descriptor set earlier on this builder is
    // closed first.
    ServerBuilder& listener(int fd) noexcept;
    ServerBuilder& tcp_nodelay(bool enabled) noexcept { return set(&ServerSettings::tcp_nodelay, enabled); }
    ServerBuilder& http2(bool enabled) noexcept { return set(&ServerSettings::http2, enabled); }
    // no_body_limit (the largest value) lifts the limit.
    ServerBuilder& max_body_size(std::uint64_t bytes) noexcept { return set(&ServerSettings::max_body_size, bytes); }
    // Requests no route takes, and extension methods on any path, go to
    // the handler rather than the native 404 and 501.
    ServerBuilder& unmatched_to_handler(bool enabled) noexcept { return set(&ServerSettings::unmatched_to_handler, enabled); }
    // 0: no limit.
    ServerBuilder& max_concurrency(std::size_t requests) noexcept { return set(&ServerSettings::max_concurrency, requests); }
    ServerBuilder& timeouts(const ConnectionTimeouts& timeouts) noexcept { return set(&ServerSettings::timeouts, timeouts); }
    ServerBuilder& access_log(bool enabled) noexcept { return set(&ServerSettings::access_log, enabled); }
    ServerBuilder& tls(std::shared_ptr<asio::ssl::context> context) noexcept { return set(&ServerSettings::tls, std::move(context)); }
    ServerBuilder& proxy_trust(std::shared_ptr<const quelm_http::TrustedProxies> trusted) noexcept { return set(&ServerSettings::proxy_trust, std::move(trusted)); }
    ServerBuilder& on_listening(std::function<void(const ListenAddress&)> callback) { return set(&ServerSettings::on_listening, std::move(callback)); }
    ServerBuilder& on_drain(std::function<void()> callback) { return set(&ServerSettings::on_drain, std::move(callback)); }

    const ServerSettings& settings() const noexcept { return settings_; }

    // Freezes the router if it is not yet frozen, creates the pipeline with
    // `handler` (null leaves the slot empty: matched requests get 500) and
    // moves the settings into the server. Cannot fail.
    Server build_with_router_and_handler(std::shared_ptr<quelm_router::Router> router, RequestHandler handler);

private:
    template <class Field, class Value>
    ServerBuilder& set(Field ServerSettings::*field, Value&& value) {
        settings_.*field = std::forward<Value>(value);
        return *this;
    }

    ServerSettings settings_;
};

class Server {
public:
    static ServerBuilder builder() { return ServerBuilder(); }

    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Listens, accepts until SIGINT or SIGTERM (or shutdown()), then drains:
    // the listener closes at once (new clients are refused), idle
    // connections close, requests in flight are answered with `connection:
    // close`; the drain timeout is waited in full before run completes,
    // unless drain_ends_when_idle ends it when no connection is left, or a
    // second signal ends it at once. Fails only when
    // the listener cannot be set up, with the system's error. Connection
    // tasks are spawned on the awaiting coroutine's executor; the server must
    // outlive the returned task. The process's previous SIGINT and SIGTERM
    // dispositions are restored when run ends.
    asio::awaitable<quelm_base::Status<RunFailure>> run();

    // Starts the shutdown as SIGINT would. Thread-safe; before run has set
    // up its listener the request is remembered.
    void shutdown();

    const ServerSettings& settings() const noexcept { return settings_; }
    const std::shared_ptr<Pipeline>& pipeline() const noexcept { return pipeline_; }
    const std::shared_ptr<const quelm_router::Router>& router() const noexcept { return router_; }

private:
    friend class ServerBuilder;
    Server(ServerSettings settings, std::shared_ptr<const quelm_router::Router> router,
           std::shared_ptr<Pipeline> pipeline);

    ServerSettings settings_;
    std::shared_ptr<const quelm_router::Router> router_;
    std::shared_ptr<Pipeline> pipeline_;
    std::shared_ptr<detail::ShutdownSwitch> shutdown_;
};

}  // namespace quelm_core
