// The server over its other transports: TLS with a certificate made here,
// and a Unix socket adopted as the listener.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "core/server.hpp"
#include "core/tls_context.hpp"
#include "test_certificate.hpp"
#include "test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using namespace std::chrono_literals;
using quelm_core::TransportKind;
using quelm_test::RunningServer;
using quelm_test::TestCertificate;

// Answers GET /who with the transport the request came over.
struct TransportApp {
    static std::shared_ptr<quelm_router::Router> router() {
        // A fresh router with GET /who as its only route.
        auto r = std::make_shared<quelm_router::Router>();
        (void)r->add_route(quelm_http::Method::GET, "/who", 1);
        return r;
    }
    static quelm_core::RequestHandler handler() {
        // The handler ignores path and method: every request that reaches it is answered with 200
        // and the transport name as the body.
        return quelm_core::make_request_handler(
            [](quelm_core::RequestRecord&& request) -> asio::awaitable<quelm_core::Response> {
                // Any transport other than tls and unix_socket reads as "tcp".
                const char* kind = request.transport() == TransportKind::tls           ? "tls"
                                   : request.transport() == TransportKind::unix_socket ? "unix"
                                                                                       : "tcp";
                // kind points to a string literal, which has static storage, so the borrowed body
                // outlives the response.
                co_return quelm_core::Response::full(200, {}, quelm_base::Bytes::borrow(kind));
            });
    }
};

// Connection: close makes the server end the connection after its answer, which is what the
// readers below wait for.
constexpr std::string_view who_request = "GET /who HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

// One request over TLS with a blocking client; the whole response (what
// was read before the connection ended, cleanly or not).
std::string tls_exchange(std::uint16_t port, std::string_view request = who_request) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    // No certificate checking, so the client accepts the certificate the test makes.
    context.set_verify_mode(ssl::verify_none);
    ssl::stream<asio::ip::tcp::socket> stream(io, context);
    boost::system::error_code ec;
    // Each step runs only if all earlier ones succeeded; a failure at any step leaves out empty.
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) stream.handshake(ssl::stream_base::client, ec);
    if (!ec) asio::write(stream, asio::buffer(request), ec);
    std::string out;
    char buf[4096];
    // Reads until any error, so eof after close_notify and a truncated ending both stop the loop
    // with the bytes read so far kept.
    while (!ec) {
        const std::size_t n = stream.read_some(asio::buffer(buf), ec);
        out.append(buf, n);
    }
    return out;
}

// Reads until the server ends the connection (true) or the read limit of
// connect_to runs out (false).
bool closed_by_server(int fd, std::string& seen) {
    char buf[4096];
    for (;;) {
        // Each recv may block up to the socket's read limit.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            seen.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        // Zero is an orderly close and ECONNRESET a reset, both counted as the server ending it;
        // any other error, such as the read limit running out, returns false.
        return n == 0 || errno == ECONNRESET;
    }
}

quelm_core::ServerBuilder tls_builder(const TestCertificate& certificate) {
    auto builder = quelm_test::local_builder();
    auto context = quelm_core::load_tls_context(certificate.files);
    EXPECT_TRUE(context) << (context ? "" : context.error());
    // If loading failed, the failure is already recorded and the builder comes back without TLS.
    if (context) builder.tls(std::move(context).value());
    // Short timeouts drop a stalled client in a fraction of a second, well inside the 10 s read
    // limit the tests wait with.
    builder.timeouts({.request_head = 200ms, .keep_alive_idle = 200ms, .body_read = 200ms, .linger = 200ms});
    return builder;
}

TEST(transport_test, requests_over_tls_are_answered_and_marked_secure) {
    const TestCertificate certificate;
    RunningServer server(tls_builder(certificate), TransportApp::router(), TransportApp::handler());
    ASSERT_NE(server.port(), 0);
    // Three separate connections, each closed after one answer, show the server accepts again
    // after a TLS session ends.
    for (int i = 0; i < 3; ++i) {
        const std::string response = tls_exchange(server.port());
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
        // The body follows the blank line that ends the head, so the response must end with it.
        EXPECT_TRUE(response.ends_with("\r\n\r\ntls")) << response;
    }
}

TEST(transport_test, an_error_answer_reaches_a_tls_client_that_is_still_sending) {
    const TestCertificate certificate;
    auto builder = tls_builder(certificate);
    // A limit of 1000 against a declared 200000 makes the server refuse the body with 413.
    builder.max_body_size(1000);
    RunningServer server(std::move(builder), TransportApp::router(), TransportApp::handler());
    ASSERT_NE(server.port(), 0);
    // Far more body than the limit, all sent before the answer is read.
    std::string request = "POST /who HTTP/1.1\r\nHost: t\r\nContent-Length: 200000\r\n\r\n";
    request.append(200000, 'x');
    for (int i = 0; i < 5; ++i) {
        // tls_exchange starts reading only after the whole request is written without error, so
        // each 413 seen means the write finished and the answer still arrived.
        const std::string response = tls_exchange(server.port(), request);
        EXPECT_TRUE(response.starts_with("HTTP/1.1 413")) << response;
    }
}

TEST(transport_test, clients_that_do_not_complete_the_handshake_are_let_go) {
    const TestCertificate certificate;
    RunningServer server(tls_builder(certificate), TransportApp::router(), TransportApp::handler());
    ASSERT_NE(server.port(), 0);
    struct Case {
        const char* name;
        std::string sent;
    };
    // An empty string makes send_all send nothing, so the first case holds the connection open
    // without a byte of handshake.
    for (const Case& c : {Case{"silent after connecting", ""}, Case{"plain HTTP", std::string(who_request)}}) {
        SCOPED_TRACE(c.name);
        const int fd = quelm_test::connect_to(server.port());
        ASSERT_GE(fd, 0);
        quelm_test::send_all(fd, c.sent);
        // Closed by the server before the socket's 10 s read limit, and
        // never with an HTTP answer.
        std::string seen;
        EXPECT_TRUE(closed_by_server(fd, seen));
        // Plain HTTP must not reach the HTTP layer, so nothing read may start like an HTTP answer.
        EXPECT_FALSE(seen.starts_with("HTTP/")) << seen;
        ::close(fd);
    }
    // The server serves on.
    EXPECT_TRUE(tls_exchange(server.port()).ends_with("tls"));
}

TEST(transport_test, a_unix_socket_listener_is_served_and_its_path_reported) {
    // The process id in the name keeps test runs going at once from sharing a path.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quelm-unix-" + std::to_string(::getpid()) + ".sock");
    // bind fails on a path that already exists, so one left by an earlier run is removed first.
    std::filesystem::remove(path);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // snprintf cuts the path to fit sun_path and always ends it with a nul.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 16), 0);

    auto builder = quelm_test::local_builder();
    // The bound, listening descriptor is handed to the server, which reports its address as unix:
    // plus the path.
    builder.listener(listener);
    RunningServer server(std::move(builder), TransportApp::router(), TransportApp::handler());
    EXPECT_EQ(server.url(), "unix:" + path.string());

    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Bounds each blocking read on the client at 10 s, so a server that never closes fails the
    // test instead of hanging it.
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    quelm_test::send_all(client, who_request);
    const std::string response = quelm_test::read_until_close(client);
    ::close(client);
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200")) << response;
    EXPECT_TRUE(response.ends_with("\r\n\r\nunix")) << response;
    // A failed ASSERT above returns early and leaves the file, which the removal at the start of
    // the next run clears.
    std::filesystem::remove(path);
}

TEST(transport_test, unusable_tls_files_are_reported_by_name) {
    const TestCertificate certificate;
    struct Case {
        const char* name;
        quelm_core::TlsFiles files;
        std::string expected;
    };
    // Each case fails at a different step, and the message must name the file when one is given;
    // the second pairs a real certificate with an empty key path and must fail on the key, not the
    // certificate.
    const Case cases[] = {
        {"missing certificate", {"/nonexistent/cert.pem", ""}, "cannot load the TLS certificate /nonexistent/cert.pem"},
        {"key not in the certificate file", {certificate.files.certfile, ""}, "cannot load the TLS private key"},
        {"key file missing", {certificate.files.certfile, "/nonexistent/key.pem"},
         "cannot load the TLS private key /nonexistent/key.pem"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = quelm_core::load_tls_context(c.files);
        ASSERT_FALSE(context);
        // starts_with allows more detail after the named file.
        EXPECT_TRUE(context.error().starts_with(c.expected)) << context.error();
    }
}

}  // namespace
