// ResponseWriter: puts one connection's answers on its transport. The head
// goes out with the body's first bytes (a complete body: with all of it),
// counted or chunked as the plan frames it, and a TLS write's small pieces
// are gathered into one record. One per connection, reused per response.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

#include "core/response.hpp"
#include "core/transport.hpp"
#include "core/wire.hpp"

namespace quelm_core {

// Up to this many bytes of a TLS write are copied together (see write()).
inline constexpr std::size_t max_tls_gather = 64 * 1024;

// What follows a response on its connection.
enum class AfterWrite : std::uint8_t { keep_alive, close, handed_over, failed };

struct WriteResult {
    AfterWrite next = AfterWrite::keep_alive;
    boost::system::error_code error;
};

class ResponseWriter {
public:
    // Both outlive the writer (they are the connection's).
    ResponseWriter(Transport& transport, const boost::asio::ip::tcp::endpoint& peer) noexcept
        : transport_(transport), peer_(peer) {}

    // Checks the response (replacing an invalid one by the 500 fallback),
    // plans its framing and encodes its head, ready for write_head or
    // write_body.
    WirePlan begin(Response& response, const WireContext& context);
    const std::string& head() const noexcept { return head_text_; }

    // The head and the body from `source`, as `plan` frames it.
    boost::asio::awaitable<WriteResult> write_body(BodySource& source, const WirePlan& plan);

    // Response body bytes written since the last begin().
    std::uint64_t body_sent() const noexcept { return body_sent_; }

    template <class Buffers>
    boost::asio::awaitable<boost::system::error_code> write(const Buffers& buffers) {
        constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);
        // A TLS stream turns each buffer of a sequence into a record and a
        // system call of its own: a response's small pieces (head, chunk
        // framing, body) go out gathered into one.
        if (transport_.secure() && boost::asio::buffer_size(buffers) <= max_tls_gather &&
            std::next(boost::asio::buffer_sequence_begin(buffers)) != boost::asio::buffer_sequence_end(buffers)) {
            tls_gather_.clear();
            for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
                 ++it) {
                const boost::asio::const_buffer piece(*it);
                tls_gather_.append(static_cast<const char*>(piece.data()), piece.size());
            }
            auto [ec, n] = co_await boost::asio::async_write(transport_, boost::asio::buffer(tls_gather_), use_tuple);
            (void)n;
            co_return ec;
        }
        auto [ec, n] = co_await boost::asio::async_write(transport_, buffers, use_tuple);
        (void)n;
        co_return ec;
    }

private:
    Transport& transport_;
    const boost::asio::ip::tcp::endpoint& peer_;
    std::string head_text_;
    std::uint64_t body_sent_ = 0;
    // Where write() gathers the pieces of a TLS write.
    std::string tls_gather_;
};

}  // namespace quelm_core
