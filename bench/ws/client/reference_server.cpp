/*
 * Serves WebSocket connections on one thread. An accept loop spawns one coroutine per socket,
 * which reads the HTTP upgrade request, accepts it and then acts by the target's path. /ws/push
 * writes n text messages of size bytes, both read from the query with defaults 1000 and 64, then
 * closes normally; /ws/echo sends back each message with its own text or binary flag; any other
 * path is closed with policy_error. run_reference_server sets up the listener and runs until
 * SIGINT or SIGTERM stops the context.
 */
#include "reference_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

namespace ws_load {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

auto with_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// The value of `name` in the query of `target`, or `fallback`.
std::uint64_t query_number(std::string_view target, std::string_view name, std::uint64_t fallback) {
    // Walks the '&'-separated pairs after the first '?'. For "/ws/push?n=5&size=8" and name
    // "size", the pair "n=5" does not match, the prefix up to '&' is dropped, and "size=8" gives
    // 8. Pairs with no '=' are skipped.
    auto q = target.find('?');
    if (q == std::string_view::npos) return fallback;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        auto eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            std::uint64_t value = fallback;
            // Unparsable digits leave value at the fallback; trailing text after digits is
            // ignored, so "5x" gives 5.
            std::from_chars(pair.data() + eq + 1, pair.data() + pair.size(), value);
            return value;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return fallback;
}

asio::awaitable<void> serve_connection(tcp::socket socket) {
    error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    co_await http::async_read(socket, buffer, request, with_error(ec));
    // Read errors and requests that are not upgrades just drop the socket.
    if (ec || !websocket::is_upgrade(request)) co_return;
    std::string target(request.target());
    // The path excludes the query, so "/ws/push?n=5" matches "/ws/push"; it views target, which
    // lives for the whole coroutine.
    std::string_view path = std::string_view(target).substr(0, target.find('?'));

    websocket::stream<tcp::socket> ws(std::move(socket));
    co_await ws.async_accept(request, with_error(ec));
    if (ec) co_return;
    if (path == "/ws/push") {
        auto n = query_number(target, "n", 1000);
        std::string text(query_number(target, "size", 64), 'x');
        ws.text(true);
        for (std::uint64_t i = 0; i < n; ++i) {
            co_await ws.async_write(asio::buffer(text), with_error(ec));
            if (ec) co_return;
        }
        co_await ws.async_close(websocket::close_code::normal, with_error(ec));
        co_return;
    }
    if (path != "/ws/echo") {
        co_await ws.async_close(websocket::close_code::policy_error, with_error(ec));
        co_return;
    }
    buffer.clear();
    for (;;) {
        co_await ws.async_read(buffer, with_error(ec));
        if (ec) co_return;
        // Mirrors the incoming frame's type, so a binary message is echoed as binary.
        ws.text(ws.got_text());
        co_await ws.async_write(buffer.data(), with_error(ec));
        if (ec) co_return;
        buffer.consume(buffer.size());
    }
}

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
        error_code ec;
        tcp::socket socket = co_await acceptor.async_accept(with_error(ec));
        // Only cancellation ends the loop; any other accept error is skipped and accepting goes
        // on.
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // out of descriptors for a moment, or the client gave up
        asio::co_spawn(acceptor.get_executor(), serve_connection(std::move(socket)), asio::detached);
    }
}

}  // namespace

int run_reference_server(const std::string& host, std::uint16_t port) {
    asio::io_context io(1);
    error_code ec;
    tcp::acceptor acceptor(io);
    // The error-code overload lets a bad host be reported by the same message as a failed bind.
    tcp::endpoint endpoint(asio::ip::make_address(host, ec), port);
    if (!ec) acceptor.open(endpoint.protocol(), ec);
    // Lets the port be bound again while connections from an earlier run are still in TIME_WAIT.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "ws_load serve: cannot listen on %s:%u: %s\n", host.c_str(), unsigned(port),
                     ec.message().c_str());
        return 1;
    }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context ends io.run with connections still open; the status is 0 either way.
    signals.async_wait([&](const error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(acceptor), asio::detached);
    io.run();
    return 0;
}

}  // namespace ws_load
