// HandoverStream: the transport an HTTP connection handed over for its
// upgrade, as the next layer of a Beast WebSocket stream.
//
// Why a layer of our own: the connection may already have read bytes the
// client sent right behind its request (frames, a close); reads return
// those first. And the client's frames pass a ClientCloseCheck, so that the
// library's answer to a faulty close frame (its four bytes: opcode, length,
// code) goes out with the code the protocol asks for.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "core/transport.hpp"
#include "websocket/client_close_check.hpp"

namespace quelm_websocket {

namespace asio = boost::asio;
using quelm_core::Transport;
using error_code = boost::system::error_code;

class HandoverStream {
public:
    using executor_type = Transport::executor_type;

    HandoverStream(Transport transport, std::string already_read)
        : socket_(std::move(transport)), already_read_(std::move(already_read)) {}

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Transport& next_layer() noexcept { return socket_; }
    const Transport& next_layer() const noexcept { return socket_; }

    // The code to report for the client's close when the check overruled
    // the library; 0 otherwise.
    std::uint16_t overruled_close_code() const noexcept { return close_check_.answer_code(); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, const MutableBuffers& into) {
                if (!already_read_.empty()) {
                    const std::size_t n = take_already_read(into);
                    auto executor = asio::get_associated_executor(handler, get_executor());
                    asio::post(executor, [handler = std::move(handler), n]() mutable { std::move(handler)(error_code{}, n); });
                    return;
                }
                // Completes where the caller's handler would have (its strand).
                auto executor = asio::get_associated_executor(handler, get_executor());
                socket_.async_read_some(
                    into, asio::bind_executor(executor, [this, into, handler = std::move(handler)](
                                                            error_code ec, std::size_t n) mutable {
                        watch(into, n);
                        std::move(handler)(ec, n);
                    }));
            },
            token, buffers);
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        if (const std::uint16_t code = close_check_.answer_code(); code != 0 && is_close_answer(buffers)) {
            close_answer_ = {0x88, 0x02, static_cast<unsigned char>(code >> 8), static_cast<unsigned char>(code & 0xff)};
            return socket_.async_write_some(asio::buffer(close_answer_), std::forward<Token>(token));
        }
        return socket_.async_write_some(buffers, std::forward<Token>(token));
    }

    // Blocking forms, for Beast's synchronous stream requirements; the
    // session uses only the asynchronous ones.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
        ec = {};
        if (!already_read_.empty()) return take_already_read(buffers);
        const std::size_t n = socket_.read_some(buffers, ec);
        watch(buffers, n);
        return n;
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::system::system_error(ec);
        return n;
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
        return socket_.write_some(buffers, ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers) {
        return socket_.write_some(buffers);
    }

private:
    template <class MutableBuffers>
    std::size_t take_already_read(const MutableBuffers& buffers) {
        const std::size_t n = asio::buffer_copy(buffers, asio::buffer(already_read_));
        close_check_.feed(std::string_view(already_read_).substr(0, n));
        already_read_.erase(0, n);
        if (already_read_.empty()) std::string().swap(already_read_);
        return n;
    }

    template <class MutableBuffers>
    void watch(const MutableBuffers& buffers, std::size_t n) {
        for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
            const asio::mutable_buffer piece = *it;
            const std::size_t size = std::min(piece.size(), n);
            close_check_.feed(static_cast<const unsigned char*>(piece.data()), size);
            n -= size;
        }
    }

    // The library's answer to a close: one frame of its code alone, 1002
    // when the close was faulty.
    template <class ConstBuffers>
    static bool is_close_answer(const ConstBuffers& buffers) {
        if (asio::buffer_size(buffers) != 4) return false;
        std::array<unsigned char, 4> bytes{};
        asio::buffer_copy(asio::buffer(bytes), buffers);
        return bytes[0] == 0x88 && bytes[1] == 0x02;
    }

    Transport socket_;
    std::string already_read_;
    ClientCloseCheck close_check_;
    std::array<unsigned char, 4> close_answer_{};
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
