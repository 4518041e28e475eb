// Transport: the byte stream under one connection, whichever kind the
// listener accepted: plain TCP, a Unix socket, or TLS over TCP.
//
// Why a variant and not a template over the stream type: the connection
// loop, the upgrade hand-over and the WebSocket session would each be
// compiled three times. All three kinds complete their reads and writes
// with the same signature, so one visit per operation yields the same
// result type whatever the alternative, and a Transport is itself an Asio
// stream that asio::async_write and Beast accept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "core/tls_stream.hpp"
#include "core/transport_kind.hpp"

namespace quelm_core {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol::socket;
using tls_stream = TlsStream;

class Transport {
public:
    using executor_type = asio::any_io_executor;

    // Implicit: a socket is a transport of its kind.
    Transport(tcp::socket socket) : stream_(std::move(socket)) {}
    Transport(unix_socket socket) : stream_(std::move(socket)) {}
    Transport(tls_stream stream) : stream_(std::move(stream)) {}
    Transport(Transport&&) noexcept = default;
    Transport& operator=(Transport&&) noexcept = default;

    TransportKind kind() const noexcept { return static_cast<TransportKind>(stream_.index()); }
    bool secure() const noexcept { return kind() == TransportKind::tls; }

    executor_type get_executor() noexcept {
        return std::visit([](auto& s) -> executor_type { return s.get_executor(); }, stream_);
    }

    // The descriptor of the socket underneath, for deadlines and options.
    int native_handle() noexcept {
        return std::visit([](auto& s) { return static_cast<int>(lowest(s).native_handle()); }, stream_);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return std::visit([&](auto& s) { return s.async_read_some(buffers, std::forward<Token>(token)); }, stream_);
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return std::visit([&](auto& s) { return s.async_write_some(buffers, std::forward<Token>(token)); }, stream_);
    }
    // Blocking forms, for Beast's synchronous stream requirements.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return std::visit([&](auto& s) { return s.read_some(buffers); }, stream_);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return std::visit([&](auto& s) { return s.write_some(buffers); }, stream_);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        return std::visit([&](auto& s) { return s.read_some(buffers, ec); }, stream_);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        return std::visit([&](auto& s) { return s.write_some(buffers, ec); }, stream_);
    }

    // The address the connection arrived at; none over a Unix socket.
    std::optional<tcp::endpoint> local_endpoint() const noexcept {
        const tcp::socket* socket = nullptr;
        if (auto* plain = std::get_if<tcp::socket>(&stream_)) socket = plain;
        if (auto* tls = std::get_if<tls_stream>(&stream_)) socket = &tls->next_layer();
        if (!socket) return std::nullopt;
        boost::system::error_code ec;
        tcp::endpoint local = socket->local_endpoint(ec);
        if (ec) return std::nullopt;
        return local;
    }

    // Calls `f` with the stream itself.
    template <class F>
    decltype(auto) visit(F&& f) {
        return std::visit(std::forward<F>(f), stream_);
    }

    // The TLS stream, or null for a plain socket.
    tls_stream* tls() noexcept { return std::get_if<tls_stream>(&stream_); }

    // Ends the sending direction of the socket underneath (no TLS
    // close_notify: see close_tls in the connection).
    void shutdown_send() noexcept {
        boost::system::error_code ignored;
        std::visit([&](auto& s) { lowest(s).shutdown(asio::socket_base::shutdown_send, ignored); }, stream_);
    }
    void close() noexcept {
        boost::system::error_code ignored;
        std::visit([&](auto& s) { lowest(s).close(ignored); }, stream_);
    }

private:
    static tcp::socket& lowest(tcp::socket& s) noexcept { return s; }
    static unix_socket& lowest(unix_socket& s) noexcept { return s; }
    static tcp::socket& lowest(tls_stream& s) noexcept { return s.next_layer(); }

    // In TransportKind's order.
    std::variant<tcp::socket, unix_socket, tls_stream> stream_;
};

// Found by Beast through argument-dependent lookup, where it closes the
// lowest layer of a stream on failure.
inline void beast_close_socket(Transport& transport) { transport.close(); }

}  // namespace quelm_core
