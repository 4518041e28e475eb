// Helpers for the core tests: running a coroutine to completion, a blocking
// HTTP client on raw sockets, a server running on a two-thread io_context,
// and a capture of the log output.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "log/log.hpp"

namespace quelm_test {

namespace asio = boost::asio;

// Runs `task` on a private io_context until it completes.
template <class T>
T run_sync(asio::awaitable<T> task) {
    // ioc.run() returns once the spawned coroutine and everything it awaits have finished.
    asio::io_context ioc;
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
    // With no exception stored, the coroutine reached emplace, so out holds a value here.
    return std::move(*out);
}

// Same as the template above, for awaitables with no result.
inline void run_sync(asio::awaitable<void> task) {
    asio::io_context ioc;
    std::exception_ptr failure;
    asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { failure = e; });
    ioc.run();
    if (failure) std::rethrow_exception(failure);
}

// ---- blocking client -------------------------------------------------------

// A socket whose reads give up after a while, so a broken server fails the
// test instead of hanging it.
inline int connect_to(std::uint16_t port) {
    // With a 10-second SO_RCVTIMEO, a blocked recv returns an error, which the readers below treat
    // like a closed connection. A failed connect closes the socket and returns -1.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE. A partial send continues from the unsent remainder.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Everything until the peer closes (or the read times out).
inline std::string read_until_close(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero (orderly close) and negative (timeout or error) both end the loop, so the caller
        // cannot tell them apart.
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// True when the next read reports the end of the stream or a reset.
inline bool peer_closed(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // A timeout returns false, and so does a byte that arrives (that byte is consumed). False
    // therefore does not prove the connection is open.
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct ParsedResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string raw;  // the exact bytes of this response
    bool complete = false;

    // Names compare case-insensitively, byte by byte, and the first match wins. The value is
    // returned as stored.
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers) {
            if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                }))
                return v;
        }
        return std::nullopt;
    }
};

// Reads responses one after another from one connection.
class ResponseReader {
public:
    explicit ResponseReader(int fd) : fd_(fd) {}

    // Reads until the blank line that ends the head; later bytes stay in buffer_ for the body or
    // the next response. If the stream ends first, r is returned with status 0 and complete false.
    ParsedResponse next(bool head_request = false) {
        ParsedResponse r;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return r;
        }
        const std::string head = buffer_.substr(0, end + 4);
        consume(end + 4, r);
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        // In "HTTP/1.1 200 OK" the code starts at offset 9. A line shorter than 12 cannot hold the
        // version, a space and three digits, so r keeps status 0.
        if (line.size() < 12) return r;
        r.status = std::atoi(line.c_str() + 9);
        // getline leaves the '\r' of each CRLF, so the blank line reads as "\r" and the other
        // lines have it stripped. Only leading spaces are trimmed from values.
        while (std::getline(lines, line) && line != "\r") {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        // Responses to HEAD, and 1xx, 204 and 304 responses, carry no body. Otherwise chunked
        // framing is tried first, then content-length, and as a last resort the body is read until
        // close.
        if (head_request || r.status / 100 == 1 || r.status == 204 || r.status == 304) {
            r.complete = true;
        } else if (auto te = r.header("transfer-encoding"); te && *te == "chunked") {
            read_chunked(r);
        } else if (auto cl = r.header("content-length")) {
            // If the stream ends before n body bytes arrive, r is returned with complete false and
            // the partial body left in buffer_.
            const std::size_t n = std::stoul(*cl);
            while (buffer_.size() < n) {
                if (!fill()) return r;
            }
            r.body = buffer_.substr(0, n);
            consume(n, r);
            r.complete = true;
        } else {
            // With no length given, the body is everything until the peer closes or the read times
            // out.
            while (fill()) {
            }
            r.body = buffer_;
            consume(buffer_.size(), r);
            r.complete = true;
        }
        return r;
    }

    // Bytes received beyond the responses read so far.
    const std::string& pending() const noexcept { return buffer_; }
    // Appends one recv's worth of bytes to buffer_. It returns false on close, timeout or error,
    // leaving buffer_ unchanged.
    bool fill() {
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        buffer_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

private:
    // Moves the first n buffered bytes into r.raw, so raw ends up holding exactly the bytes this
    // response used.
    void consume(std::size_t n, ParsedResponse& r) {
        r.raw += buffer_.substr(0, n);
        buffer_.erase(0, n);
    }

    void read_chunked(ParsedResponse& r) {
        for (;;) {
            std::size_t eol;
            while ((eol = buffer_.find("\r\n")) == std::string::npos) {
                if (!fill()) return;
            }
            // The size line is hex, and stoul stops at the first non-hex character. need covers
            // the size line, CRLF, data and CRLF; for "5\r\nhello\r\n", eol is 1 and need is
            // 1+2+5+2 = 10.
            const std::size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
            const std::size_t need = eol + 2 + size + 2;
            while (buffer_.size() < need) {
                if (!fill()) return;
            }
            r.body += buffer_.substr(eol + 2, size);
            consume(need, r);
            // The zero-size chunk ends the body. Its consume takes "0\r\n\r\n", which assumes
            // there are no trailer fields.
            if (size == 0) {
                r.complete = true;
                return;
            }
        }
    }

    int fd_;
    std::string buffer_;
};

// One request, one response, on a fresh connection.
inline ParsedResponse exchange(std::uint16_t port, std::string_view request, bool head_request = false) {
    const int fd = connect_to(port);
    // A failed connect yields a default ParsedResponse: status 0, complete false.
    if (fd < 0) return {};
    send_all(fd, request);
    ResponseReader reader(fd);
    ParsedResponse r = reader.next(head_request);
    ::close(fd);
    return r;
}

// ---- log capture -------------------------------------------------------------

// Routes standard output (where the log goes) into a file while alive.
class LogCapture {
public:
    LogCapture() {
        quelm_log::install("quelm_core=trace", false);
        // Flushing before the swap keeps earlier buffered output out of the file.
        std::fflush(stdout);
        path_ = ::testing::TempDir() + "quelm_core_log_" + std::to_string(::getpid()) + ".txt";
        // saved_ holds a duplicate of the original stdout so that the destructor can put it back.
        saved_ = ::dup(STDOUT_FILENO);
        std::FILE* f = std::fopen(path_.c_str(), "w");
        ::dup2(::fileno(f), STDOUT_FILENO);
        // Closing the FILE is harmless after dup2, because STDOUT_FILENO keeps its own reference
        // to the file.
        std::fclose(f);
    }
    ~LogCapture() {
        // Flushing before the restore makes pending output land in the file, not on the terminal;
        // the file is then deleted.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        std::remove(path_.c_str());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string text() const {
        // Flushing first makes stdio-buffered log lines visible to the read. The whole file is
        // reread on each call.
        std::fflush(stdout);
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool contains(std::string_view needle) const { return text().find(needle) != std::string::npos; }
    // Polls until `needle` shows up, with an upper bound on the wait.
    bool wait_for(std::string_view needle) const {
        // 500 polls, 10 ms apart, bound the wait at about five seconds plus the time spent
        // rereading the file.
        for (int i = 0; i < 500; ++i) {
            if (contains(needle)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string path_;
    int saved_ = -1;
};

// ---- server on a background io_context -----------------------------------------

// A server run on an io_context with two threads. The destructor shuts it
// down (the drain timeout of the builder applies) and joins the threads.
class RunningServer {
public:
    RunningServer(quelm_core::ServerBuilder builder, std::shared_ptr<quelm_router::Router> router,
                  quelm_core::RequestHandler handler,
                  std::function<void(quelm_core::Pipeline&)> configure = {}) {
        // The callback fills url_ and fulfils listening_, which the constructor waits on below.
        // Without an endpoint it stores a default one, whose port is 0.
        builder.on_listening([this](const quelm_core::ListenAddress& at) {
            url_ = at.url();
            listening_.set_value(at.endpoint.value_or(quelm_core::tcp::endpoint{}));
        });
        server_.emplace(builder.build_with_router_and_handler(std::move(router), std::move(handler)));
        // configure sees the pipeline after build but before run starts, so its changes apply from
        // the first request.
        if (configure) configure(*server_->pipeline());
        // run()'s result goes to done_, which stop(), wait() and the destructor observe through
        // done_future_.
        asio::co_spawn(
            ioc_,
            [this]() -> asio::awaitable<void> {
                auto status = co_await server_->run();
                done_.set_value(std::move(status));
            },
            asio::detached);
        // Two threads run ioc_, and the work guard keeps run() from returning while the context is
        // idle.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
        auto listening = listening_.get_future();
        auto done = done_.get_future();
        done_future_ = std::move(done);
        // If listening is not reported within 10 seconds, endpoint_ stays empty and port() returns
        // 0, so the test fails on connect instead of hanging.
        if (listening.wait_for(std::chrono::seconds(10)) == std::future_status::ready) endpoint_ = listening.get();
    }

    ~RunningServer() {
        // done_future_ becomes invalid once wait() has taken its result, so a server already
        // stopped through stop() or wait() is not shut down a second time.
        if (done_future_.valid()) {
            server_->shutdown();
            done_future_.wait_for(std::chrono::seconds(30));
        }
        // Resetting the guard and stopping ioc_ lets both threads leave run(), so join returns
        // even if run did not complete within 30 seconds.
        work_.reset();
        ioc_.stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const noexcept { return endpoint_ ? endpoint_->port() : 0; }
    // As the start-up line shows it; empty until listening.
    const std::string& url() const noexcept { return url_; }
    const std::optional<quelm_core::tcp::endpoint>& endpoint() const noexcept { return endpoint_; }
    quelm_core::Server& server() { return *server_; }

    // Shuts down and waits for run's result.
    quelm_base::Status<quelm_core::RunFailure> stop() {
        server_->shutdown();
        return wait();
    }
    // Waits at most 30 seconds. get() consumes the future, so only the first wait() or stop() gets
    // the real result.
    quelm_base::Status<quelm_core::RunFailure> wait() {
        if (done_future_.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return quelm_base::Err{quelm_core::RunFailure{{}, "run did not complete"}};
        return done_future_.get();
    }
    bool finished() const { return done_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

private:
    // The concurrency hint of 2 matches the two threads. Members are destroyed in reverse order,
    // so server_ goes before work_ and ioc_.
    asio::io_context ioc_{2};
    // Declared after ioc_, so the guard is built from an already constructed io_context.
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
    std::vector<std::thread> threads_;
    std::optional<quelm_core::Server> server_;
    std::promise<quelm_core::tcp::endpoint> listening_;
    std::string url_;
    std::promise<quelm_base::Status<quelm_core::RunFailure>> done_;
    std::future<quelm_base::Status<quelm_core::RunFailure>> done_future_;
    std::optional<quelm_core::tcp::endpoint> endpoint_;
};

inline quelm_core::ServerBuilder local_builder() {
    quelm_core::ServerBuilder b;
    // Port 0 lets the system pick a free port, read back through port(). The 50 ms drain timeout
    // keeps each test's shutdown short.
    b.listen_address({asio::ip::make_address("127.0.0.1"), 0}).drain_timeout(std::chrono::milliseconds(50));
    return b;
}

}  // namespace quelm_test
