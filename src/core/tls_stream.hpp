// TlsStream: server-side TLS over an accepted TCP socket, an Asio stream
// (async_read_some, async_write_some, async_handshake, async_shutdown).
//
// Why not Asio's ssl::stream: it passes every byte through a BIO pair (one
// copy into the pair, one out of it, and a buffer of its own each way),
// and starts every read with an SSL_read that is bound to fail because the
// pair is empty. Here OpenSSL reads the bytes the socket delivered straight
// from one buffer and writes its records into another, which goes out in one
// send; a read whose record has not arrived yet waits for the socket first.
//
// The error codes are those of Asio's stream: ssl::error::stream_truncated
// for a peer that closes without close_notify, error::eof after it, the SSL
// category for protocol failures.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include <openssl/ssl.h>

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace quelm_core {

// The most ciphertext one socket read takes: a whole record of the largest
// size with its header and expansion.
constexpr std::size_t tls_input_capacity = 17 * 1024;
// The most plaintext one write takes: four full records, sent together.
constexpr std::size_t max_tls_write_chunk = 64 * 1024;
// The largest send buffer a connection keeps between writes.
constexpr std::size_t max_kept_output = 72 * 1024;

class TlsStream {
public:
    using executor_type = boost::asio::any_io_executor;
    using next_layer_type = boost::asio::ip::tcp::socket;
    using lowest_layer_type = next_layer_type;

    TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
    TlsStream(TlsStream&&) noexcept = default;
    TlsStream& operator=(TlsStream&&) noexcept = default;
    ~TlsStream() = default;

    executor_type get_executor() noexcept { return core_->socket.get_executor(); }
    next_layer_type& next_layer() noexcept { return core_->socket; }
    const next_layer_type& next_layer() const noexcept { return core_->socket; }
    lowest_layer_type& lowest_layer() noexcept { return core_->socket; }
    SSL* native_handle() noexcept { return core_->ssl.get(); }

    template <class Token>
    auto async_handshake(Token&& token) {
        return start<void(boost::system::error_code)>(Kind::handshake, nullptr, 0, std::forward<Token>(token));
    }
    template <class Token>
    auto async_shutdown(Token&& token) {
        return start<void(boost::system::error_code)>(Kind::shutdown, nullptr, 0, std::forward<Token>(token));
    }
    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        const boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
        return start<void(boost::system::error_code, std::size_t)>(Kind::read, first.data(), first.size(),
                                                                    std::forward<Token>(token));
    }
    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        const boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
        return start<void(boost::system::error_code, std::size_t)>(Kind::write, const_cast<void*>(first.data()),
                                                                    first.size(), std::forward<Token>(token));
    }

    // Blocking forms, for the synchronous stream requirements of Beast.
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
        const boost::asio::mutable_buffer first = first_buffer<boost::asio::mutable_buffer>(buffers);
        return run_blocking(Kind::read, first.data(), first.size(), ec);
    }
    template <class ConstBuffers>
    std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
        const boost::asio::const_buffer first = first_buffer<boost::asio::const_buffer>(buffers);
        return run_blocking(Kind::write, const_cast<void*>(first.data()), first.size(), ec);
    }
    void shutdown(boost::system::error_code& ec) { run_blocking(Kind::shutdown, nullptr, 0, ec); }

    enum class Kind { handshake, read, write, shutdown };
    // What one call into OpenSSL leaves to do, besides sending the records
    // it wrote.
    enum class Next { done, input };
    struct Step {
        Next next = Next::done;
        boost::system::error_code ec;
        std::size_t bytes = 0;
    };

    // What the BIO reads from and writes to; on the heap, so that the
    // stream can move while OpenSSL keeps pointing at it.
    struct Core {
        boost::asio::ip::tcp::socket socket;
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl{nullptr, &SSL_free};
        std::unique_ptr<unsigned char[]> input;
        std::size_t input_begin = 0;
        std::size_t input_end = 0;
        std::vector<unsigned char> output;  // records written, not yet sent
        // A read and a write may be under way at once (a WebSocket's two
        // loops), and either can leave records to send: one sends at a
        // time, the other waits on this timer, which the sender cancels.
        bool sending = false;
        std::size_t waiting = 0;
        boost::asio::steady_timer send_done;

        explicit Core(boost::asio::ip::tcp::socket s)
            : socket(std::move(s)), send_done(socket.get_executor(), boost::asio::steady_timer::time_point::max()) {}
        Step step(Kind kind, void* data, std::size_t size);
        // Whether a read has to wait for the socket before OpenSSL can give
        // anything: no ciphertext kept, no plaintext decrypted.
        bool starved() const noexcept;
        boost::asio::mutable_buffer input_space() noexcept;
        // The error a read ends with when the socket reaches its end.
        boost::system::error_code end_of_input() const noexcept;
    };

private:
    template <class Buffer, class Buffers>
    static Buffer first_buffer(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it) {
            const Buffer piece(*it);
            if (piece.size() != 0) return piece;
        }
        return Buffer();
    }

    template <class Signature>
    struct Op {
        Core* core;
        Kind kind;
        void* data;
        std::size_t size;
        enum class State { starting, waiting, sent, received, finishing } state = State::starting;
        bool went_async = false;
        Step result{};
        std::vector<unsigned char> in_flight;  // the records this operation is sending

        template <class Composed>
        void operator()(Composed& self, boost::system::error_code ec = {}, std::size_t n = 0) {
            switch (state) {
                case State::starting:
                    if (kind != Kind::handshake && kind != Kind::shutdown && size == 0) return finish(self);
                    if (kind == Kind::read && core->starved()) return receive(self);
                    break;
                case State::waiting:
                    --core->waiting;
                    return send_or_wait(self);
                case State::sent:
                    core->sending = false;
                    if (core->waiting != 0) core->send_done.cancel();
                    in_flight.clear();
                    // The buffer goes back, so that the next records need no allocation.
                    if (core->output.empty() && in_flight.capacity() <= max_kept_output) {
                        core->output.swap(in_flight);
                    }
                    if (ec) {
                        result = Step{Next::done, ec, 0};
                        return finish(self);
                    }
                    return proceed(self);
                case State::received:
                    if (ec == boost::asio::error::eof) {
                        result = Step{Next::done, core->end_of_input(), 0};
                        return finish(self);
                    }
                    if (ec) {
                        result = Step{Next::done, ec, 0};
                        return finish(self);
                    }
                    core->input_end += n;
                    break;
                case State::finishing:
                    return complete(self);
            }
            result = core->step(kind, data, size);
            flush(self);
        }

        // Sends what OpenSSL wrote, the operation's own records and any left
        // before them; done once they are all out.
        template <class Composed>
        void flush(Composed& self) {
            if (core->output.empty()) return proceed(self);
            went_async = true;
            send_or_wait(self);
        }
        template <class Composed>
        void send_or_wait(Composed& self) {
            if (core->sending) {
                state = State::waiting;
                ++core->waiting;
                core->send_done.async_wait(std::move(self));
                return;
            }
            // Taken and sent by the other operation meanwhile.
            if (core->output.empty()) return proceed(self);
            core->sending = true;
            in_flight.swap(core->output);
            state = State::sent;
            boost::asio::async_write(core->socket, boost::asio::buffer(in_flight), std::move(self));
        }
        template <class Composed>
        void proceed(Composed& self) {
            if (result.next == Next::input && !result.ec) return receive(self);
            finish(self);
        }

        template <class Composed>
        void receive(Composed& self) {
            state = State::received;
            went_async = true;
            core->socket.async_read_some(core->input_space(), std::move(self));
        }
        // The handler never runs inside the call that started the operation.
        template <class Composed>
        void finish(Composed& self) {
            if (went_async) return complete(self);
            state = State::finishing;
            went_async = true;
            boost::asio::post(core->socket.get_executor(), std::move(self));
        }
        template <class Composed>
        void complete(Composed& self) {
            if constexpr (std::is_same_v<Signature, void(boost::system::error_code)>) {
                self.complete(result.ec);
            } else {
                self.complete(result.ec, result.bytes);
            }
        }
    };

    template <class Signature, class Token>
    auto start(Kind kind, void* data, std::size_t size, Token&& token) {
        Op<Signature> op{core_.get(), kind, data, size, Op<Signature>::State::starting, false, {}, {}};
        return boost::asio::async_compose<Token, Signature>(std::move(op), token, core_->socket);
    }

    std::size_t run_blocking(Kind kind, void* data, std::size_t size, boost::system::error_code& ec);

    std::unique_ptr<Core> core_;
};

// Found by Beast through argument-dependent lookup: a WebSocket over TLS
// ends with close_notify, then the socket's own teardown.
void teardown(boost::beast::role_type role, TlsStream& stream, boost::system::error_code& ec);

struct TlsTeardownOp {
    TlsStream* stream;
    boost::beast::role_type role;
    int stage = 0;
    boost::system::error_code first_ec;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
        if (stage == 0) {
            stage = 1;
            return stream->async_shutdown(std::move(self));
        }
        if (stage == 1) {
            stage = 2;
            first_ec = ec;
            using boost::beast::websocket::async_teardown;
            return async_teardown(role, stream->next_layer(), std::move(self));
        }
        self.complete(first_ec ? first_ec : ec);
    }
};

template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
    boost::asio::async_compose<Handler, void(boost::system::error_code)>(TlsTeardownOp{&stream, role, 0, {}},
                                                                         handler, stream);
}

}  // namespace quelm_core
