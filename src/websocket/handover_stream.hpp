// HandoverStream: the transport an HTTP connection handed over after its
// 101, as the next layer of a Beast WebSocket stream.
//
// Why a layer of our own: the 101 has already gone out, through the HTTP
// connection and with the headers the application's accept decided, but
// Beast opens a stream only through its own accept, which writes a 101 of
// its own. While writes are swallowed they are reported done without
// touching the socket, so that accept writes nothing; everything else goes
// straight to the socket.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <cstddef>
#include <utility>
#include <variant>

#include "core/transport.hpp"

namespace quelm_websocket {

namespace asio = boost::asio;
using quelm_core::Transport;
using error_code = boost::system::error_code;

class HandoverStream {
public:
    using executor_type = Transport::executor_type;

    explicit HandoverStream(Transport transport) : socket_(std::move(transport)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Transport& next_layer() noexcept { return socket_; }
    const Transport& next_layer() const noexcept { return socket_; }

    void swallow_writes(bool on) noexcept { swallow_writes_ = on; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        return socket_.read_some(buffers);
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        return socket_.read_some(buffers, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        if (swallow_writes_) return asio::buffer_size(buffers);
        return socket_.write_some(buffers);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        ec = {};
        if (swallow_writes_) return asio::buffer_size(buffers);
        return socket_.write_some(buffers, ec);
    }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

private:
    Transport socket_;
    bool swallow_writes_ = false;
};

// Found by Beast through argument-dependent lookup: closing the stream
// closes the transport as Beast closes a stream of its kind (a TLS one
// with its close_notify).
inline void teardown(boost::beast::role_type role, HandoverStream& stream, error_code& ec) {
    stream.next_layer().visit([&](auto& s) {
        // Unqualified, so that the TLS stream's own overload is found.
        using boost::beast::websocket::teardown;
        teardown(role, s, ec);
    });
}

template <class Handler>
void async_teardown(boost::beast::role_type role, HandoverStream& stream, Handler&& handler) {
    stream.next_layer().visit([&](auto& s) {
        using boost::beast::websocket::async_teardown;
        async_teardown(role, s, std::forward<Handler>(handler));
    });
}

}  // namespace quelm_websocket
