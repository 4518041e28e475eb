// TlsStream against Asio's own client-side TLS stream over loopback: bytes
// both ways across record boundaries, how each kind of ending reads, and
// the blocking forms Beast may use.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <thread>

#include "core/tls_stream.hpp"
#include "test_certificate.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using boost::system::error_code;
using quelm_core::TlsStream;
using tcp = asio::ip::tcp;
// Completing with this token makes each co_await yield a tuple led by the error_code instead of
// throwing, so a test can record an error and go on to its other checks.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Builds bytes that don't repeat with a short period, so a chunk echoed out of place would not
// match. Character i is 'a' plus (7i + i/251) mod 26: i=0 gives 'a', i=1 gives 'h', and i=251
// gives (1757+1) mod 26 = 16, 'q'. The i/251 term shifts the cycle every 251 bytes and breaks the
// 26-byte repeat that 7i alone would give.
std::string pattern(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// A connected pair on loopback: Asio's client stream and our server stream.
struct Pair {
    // Declared first so it is destroyed last, after both streams built on it.
    asio::io_context io;
    quelm_test::TestCertificate certificate;
    ssl::context client_context{ssl::context::tls_client};
    // Held in optionals so both can be built in the constructor body, after the listening socket
    // exists and the connection is made.
    std::optional<ssl::stream<tcp::socket>> client;
    std::optional<TlsStream> server;

    // The client connects synchronously before accept is called; the listening socket queues the
    // connection, so one thread can make both ends. Port 0 lets the system choose a free port,
    // which local_endpoint reads back.
    Pair() {
        auto loaded = quelm_core::load_tls_context(certificate.files);
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        client.emplace(io, client_context);
        client->next_layer().connect(acceptor.local_endpoint());
        server.emplace(acceptor.accept(), *loaded.value());
    }

    // Both handshakes, then `server_side` and `client_side` side by side.
    template <class ServerSide, class ClientSide>
    void run(ServerSide server_side, ClientSide client_side) {
        // The server coroutine is queued first, but neither handshake can finish alone: each waits
        // on the other's messages, so both must run interleaved on the one io_context.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                // A failed handshake is recorded, yet server_side still runs, so its own checks
                // report the knock-on failures too.
                auto [ec] = co_await server->async_handshake(use_tuple);
                EXPECT_FALSE(ec) << ec.message();
                co_await server_side(*server);
            },
            asio::detached);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto [ec] = co_await client->async_handshake(ssl::stream_base::client, use_tuple);
                EXPECT_FALSE(ec) << ec.message();
                co_await client_side(*client);
            },
            asio::detached);
        // Runs on this thread until both coroutines have finished and no work is left; the lambdas
        // capture run's parameters by reference, which stays valid because run doesn't return
        // before this does.
        io.run();
    }
};

// The server echoes what it reads through a small buffer, so that records
// are read in parts and written back in several.
class tls_stream_echo_test : public ::testing::TestWithParam<std::size_t> {};

TEST_P(tls_stream_echo_test, bytes_come_back_unchanged_across_records) {
    const std::size_t size = GetParam();
    const std::string sent = pattern(size);
    std::string received;
    Pair pair;
    pair.run(
        [&](TlsStream& s) -> asio::awaitable<void> {
            // 3000 bytes is less than a full 16384-byte record, so a large record takes several
            // reads and each part goes back as its own write.
            char buf[3000];
            std::size_t echoed = 0;
            // Loops on bytes echoed, not on reads, since one read may return any amount up to the
            // buffer size.
            while (echoed < size) {
                auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
                EXPECT_FALSE(ec) << ec.message();
                if (ec) co_return;
                auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), use_tuple);
                EXPECT_FALSE(wec) << wec.message();
                echoed += w;
            }
        },
        [&](ssl::stream<tcp::socket>& c) -> asio::awaitable<void> {
            // The client sends everything before reading any of the echo; async_read then waits
            // until received is filled to size.
            auto [wec, w] = co_await asio::async_write(c, asio::buffer(sent), use_tuple);
            EXPECT_FALSE(wec) << wec.message();
            received.resize(size);
            auto [rec, r] = co_await asio::async_read(c, asio::buffer(received), use_tuple);
            EXPECT_FALSE(rec) << rec.message();
        });
    EXPECT_EQ(received.size(), sent.size());
    // == inside EXPECT_TRUE prints no contents on failure, unlike EXPECT_EQ on strings of up to
    // 200000 bytes.
    EXPECT_TRUE(received == sent);
}

// One byte, exactly one full record, one past it, and many records.
INSTANTIATE_TEST_SUITE_P(sizes, tls_stream_echo_test, ::testing::Values(1, 16384, 16385, 200000));

// What a pending server read ends with, by how the client leaves.
struct Ending {
    const char* name;
    bool close_notify;  // the client's shutdown before its socket closes
    // The error the server's pending read must end with.
    error_code expected;
};

class tls_stream_ending_test : public ::testing::TestWithParam<Ending> {};

TEST_P(tls_stream_ending_test, a_read_reports_how_the_peer_left) {
    const Ending& c = GetParam();
    error_code seen;
    Pair pair;
    pair.run(
        [&](TlsStream& s) -> asio::awaitable<void> {
            char buf[64];
            // One read of up to 64 bytes; the client sends no data, so it completes only with the
            // ending.
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
            seen = ec;
            (void)n;
            // Ends the client's wait for a close_notify in return.
            error_code ignored;
            s.next_layer().close(ignored);
        },
        [&](ssl::stream<tcp::socket>& client) -> asio::awaitable<void> {
            // async_shutdown sends close_notify and then waits for the server's; that wait ends
            // when the server closes its socket, and its error is ignored.
            if (c.close_notify) {
                auto [ec] = co_await client.async_shutdown(use_tuple);
                (void)ec;
            } else {
                error_code ignored;
                // Half-closes TCP with no TLS alert, so the server sees the stream end
                // mid-session; this must read as stream_truncated rather than eof.
                client.next_layer().shutdown(tcp::socket::shutdown_send, ignored);
            }
        });
    EXPECT_EQ(seen, c.expected) << seen.message();
}

// The name callback turns each case's name into the test's suffix, so the runs read close_notify
// and cut.
INSTANTIATE_TEST_SUITE_P(
    endings, tls_stream_ending_test,
    ::testing::Values(Ending{"close_notify", true, asio::error::eof},
                      Ending{"cut", false, asio::ssl::error::stream_truncated}),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// A write far longer than one send, with a read pending beside it and the
// client asking for a key update in the middle: the bytes arrive whole and
// in order, the key changing under the write.
TEST(tls_stream_test, a_long_write_beside_a_pending_read_arrives_whole) {
    const std::string sent = pattern(4 * 1024 * 1024);
    std::string received(sent.size(), '\0');
    error_code server_read, client_read;
    Pair pair;
    pair.run(
        [&](TlsStream& s) -> asio::awaitable<void> {
            // Spawned on the stream's own executor, so this read and the write below run side by
            // side on the one io_context; the read stays pending while the write proceeds.
            asio::co_spawn(
                s.get_executor(),
                [&]() -> asio::awaitable<void> {
                    char buf[16];
                    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), use_tuple);
                    server_read = ec;
                    (void)n;
                },
                asio::detached);
            auto [ec, n] = co_await asio::async_write(s, asio::buffer(sent), use_tuple);
            EXPECT_FALSE(ec) << ec.message();
            (void)n;
        },
        [&](ssl::stream<tcp::socket>& client) -> asio::awaitable<void> {
            // Asks OpenSSL to update the client's keys and to request that the server update its
            // own; 1 means the request is queued, and it goes out with the client's next write.
            // The server must then change its sending key while its long write is underway.
            EXPECT_EQ(SSL_key_update(client.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
            // This one-byte write carries the key update and also completes the server's pending
            // read.
            auto [wec, w] = co_await asio::async_write(client, asio::buffer(std::string_view("k")), use_tuple);
            EXPECT_FALSE(wec) << wec.message();
            (void)w;
            // Waits for all 4 MiB; bytes sent under the old and the new key must both decrypt, in
            // order.
            auto [ec, n] = co_await asio::async_read(client, asio::buffer(received), use_tuple);
            client_read = ec;
            (void)n;
        });
    EXPECT_FALSE(server_read) << server_read.message();
    EXPECT_FALSE(client_read) << client_read.message();
    EXPECT_TRUE(received == sent);
}

TEST(tls_stream_test, shutdown_sends_close_notify_and_waits_for_the_answer) {
    error_code server_end, client_read;
    Pair pair;
    pair.run(
        [&](TlsStream& s) -> asio::awaitable<void> {
            // Sends close_notify and completes only after the client's close_notify comes back.
            auto [ec] = co_await s.async_shutdown(use_tuple);
            server_end = ec;
        },
        [&](ssl::stream<tcp::socket>& client) -> asio::awaitable<void> {
            char buf[64];
            // The client's read ends with eof on receiving the server's close_notify.
            auto [ec, n] = co_await client.async_read_some(asio::buffer(buf), use_tuple);
            client_read = ec;
            (void)n;
            // Answers with the client's own close_notify, which lets the server's shutdown finish
            // without error.
            auto [sec] = co_await client.async_shutdown(use_tuple);
            (void)sec;
        });
    EXPECT_EQ(client_read, asio::error::eof) << client_read.message();
    EXPECT_FALSE(server_end) << server_end.message();
}

// The client is plain TCP, so the server end is built by hand rather than with Pair.
TEST(tls_stream_test, plain_text_fails_the_handshake_with_a_tls_error) {
    asio::io_context io;
    quelm_test::TestCertificate certificate;
    auto loaded = quelm_core::load_tls_context(certificate.files);
    ASSERT_TRUE(loaded) << loaded.error();
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket plain(io);
    plain.connect(acceptor.local_endpoint());
    TlsStream server(acceptor.accept(), *loaded.value());
    // Written synchronously before the handshake starts; the short request fits in the socket
    // buffer, so the write returns without the server reading.
    asio::write(plain, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: t\r\n\r\n")));
    error_code seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto [ec] = co_await server.async_handshake(use_tuple);
            seen = ec;
        },
        asio::detached);
    io.run();
    // Only the category is checked: whatever TLS error the non-TLS bytes cause, it must come as an
    // SSL error, not as eof or a socket error.
    EXPECT_EQ(seen.category(), asio::error::get_ssl_category()) << seen.message();
}

TEST(tls_stream_test, blocking_reads_and_writes_carry_the_same_bytes) {
    const std::string sent = pattern(40000);
    std::string received(sent.size(), '\0');
    Pair pair;
    // Both sides are empty, so run only performs the handshakes; io.run then returns and the
    // streams are used with blocking calls.
    pair.run([](TlsStream&) -> asio::awaitable<void> { co_return; },
             [](ssl::stream<tcp::socket>&) -> asio::awaitable<void> { co_return; });
    // Blocking calls on both ends need two threads: the client writes and reads here while the
    // server echoes on the test's thread.
    std::thread client([&] {
        asio::write(*pair.client, asio::buffer(sent));
        asio::read(*pair.client, asio::buffer(received));
    });
    std::size_t echoed = 0;
    char buf[5000];
    error_code ec;
    while (echoed < sent.size() && !ec) {
        // A blocking read_some needs no running io_context; the 5000-byte buffer again takes each
        // record in parts.
        const std::size_t n = pair.server->read_some(asio::buffer(buf), ec);
        // Writes back only what was read; an error from either call ends the loop.
        if (!ec) asio::write(*pair.server, asio::buffer(buf, n), ec);
        echoed += n;
    }
    // Joined before checking, so received is complete and the thread is done with the client
    // stream.
    client.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(received == sent);
}

}  // namespace
