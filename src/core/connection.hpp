// Connection task: serves HTTP/1.1 on one accepted socket, one request after
// another (keep-alive and pipelining), until the peer leaves, an error ends
// it, or a 101 hands the socket over to an upgrade callback.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "core/access_log.hpp"
#include "core/concurrency_limit.hpp"
#include "core/connection_registry.hpp"
#include "core/pipeline.hpp"
#include "core/request.hpp"
#include "core/service.hpp"
#include "core/transport.hpp"
#include "http/forwarded.hpp"
#include "router/router.hpp"

namespace quelm_core {

// A request body left unread by the handler is read and dropped up to this
// many bytes so that the connection can serve the next request; a longer one
// closes the connection instead.
inline constexpr std::uint64_t max_unread_body_drain = 1024 * 1024;
// Before closing a connection that may still have request bytes in flight,
// up to this much is read and dropped, so that closing does not reset the
// connection under the response the client has yet to read.
inline constexpr std::size_t max_linger_discard = 256 * 1024;
// After an answer that went out before the request body ended (a 401 to
// an upload), the rest of the body is read and dropped, up to this many
// bytes and for at most this long, before the connection closes: closing
// on unread bytes would reset the connection under the answer, and a
// client still sending would see a broken pipe instead of reading it.
inline constexpr std::uint64_t max_early_answer_discard = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds early_answer_discard_time{5000};
// Size of one socket read into a connection's buffer.
inline constexpr std::size_t read_chunk_size = 16 * 1024;

// How long a connection waits on its peer, phase by phase. A connection
// that waits longer is closed; the values are the defaults.
struct ConnectionTimeouts {
    // From the first byte of a request head to its end; then 408 and close.
    std::chrono::milliseconds request_head{30000};
    // Before the first request and between requests; then a quiet close.
    std::chrono::milliseconds keep_alive_idle{30000};
    // Without any progress while the handler reads the body; the read fails
    // and the connection closes.
    std::chrono::milliseconds body_read{60000};
    // Reading and dropping what the peer still sends after an error answer,
    // and a TLS connection's closing exchange.
    std::chrono::milliseconds linger{2000};
};

// Read-only state shared by every connection of one server run.
struct ConnectionSettings {
    std::shared_ptr<const quelm_router::Router> router;
    std::shared_ptr<const Pipeline> pipeline;
    std::uint64_t max_body_size = max_buffered_body;
    ServiceOptions service;
    // Requests served at once, when limited; over the limit: 503.
    std::shared_ptr<ConcurrencyLimit> concurrency;
    bool keep_alive = true;
    ConnectionTimeouts timeouts;
    // Enforces the timeouts and carries the drain; none: no timeouts.
    std::shared_ptr<ConnectionRegistry> registry;
    // One line per answered request when set; none: no access log.
    std::shared_ptr<AccessLog> access_log;
    // When set, access lines name the client that a trusted proxy forwarded
    // for (X-Forwarded-For) rather than the proxy.
    std::shared_ptr<const quelm_http::TrustedProxies> proxy_trust;
};

// One place in the server's live-connection count, given back on release.
class ConnectionSlot {
public:
    ConnectionSlot() = default;
    explicit ConnectionSlot(std::shared_ptr<std::atomic<std::size_t>> counter) noexcept : counter_(std::move(counter)) {}
    ConnectionSlot(ConnectionSlot&& other) noexcept = default;
    ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
        if (this != &other) {
            release();
            counter_ = std::move(other.counter_);
        }
        return *this;
    }
    ~ConnectionSlot() { release(); }

    void release() noexcept {
        if (counter_) counter_->fetch_sub(1, std::memory_order_acq_rel);
        counter_.reset();
    }

private:
    std::shared_ptr<std::atomic<std::size_t>> counter_;
};

// Why a connection ended, where no socket or parser error says it.
enum class ConnectionError {
    response_body_failed = 1,  // the handler's body source broke off mid-response
    response_write_failed,     // writing the response threw
};

std::string_view to_string(ConnectionError e) noexcept;
boost::system::error_code make_error_code(ConnectionError e) noexcept;

// True when the error only says the peer went away (a reset or a broken pipe).
bool is_peer_disconnect(const boost::system::error_code& ec) noexcept;

// "a.b.c.d:port" or "[v6]:port".
std::string format_endpoint(const tcp::endpoint& endpoint);

// Serves the connection to its end and logs how it ended: a peer reset or
// broken pipe at trace level, any other error at warn level, a clean end
// not at all. A TLS transport shakes hands first, within the request head's
// timeout. `peer` is the unspecified address for a Unix socket. The slot is
// released when the task ends.
asio::awaitable<void> serve_connection(Transport transport, tcp::endpoint peer,
                                       std::shared_ptr<const ConnectionSettings> settings, ConnectionSlot slot);

}  // namespace quelm_core

template <>
struct boost::system::is_error_code_enum<quelm_core::ConnectionError> : std::true_type {};
