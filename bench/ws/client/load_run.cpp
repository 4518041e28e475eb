#include "load_run.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

namespace ws_load {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using WebSocket = websocket::stream<tcp::socket>;

// The first push batch asks for this many messages in all, split over the
// connections; later ones are sized from the rate it measured.
constexpr double first_push_total = 10'000;
// A push batch may take this many times what the previous rate predicts
// (plus the connect time-out) before it is cut and counted as an error.
constexpr double push_time_slack = 3.0;
constexpr double first_push_limit_s = 30.0;

double seconds_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

Clock::duration to_duration(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

double process_cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto tv = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return tv(ru.ru_utime) + tv(ru.ru_stime);
}

auto with_error(error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Opened once; every wait, earlier or later, then completes.
class Gate {
  public:
    explicit Gate(asio::io_context& io) : timer_(io, Clock::time_point::max()) {}
    void open() { timer_.expires_after(Clock::duration::zero()); }
    asio::awaitable<void> wait() {
        error_code ec;
        co_await timer_.async_wait(with_error(ec));
    }

  private:
    asio::steady_timer timer_;
};

// One set of connections opened together on one path. Kept until the run
// ends, so that late (cancelled) completions never outlive what they use.
struct Batch {
    Batch(asio::io_context& io, std::size_t n, std::string target, std::uint64_t expect)
        : path(std::move(target)), expect_messages(expect), sockets(n), connected(io), all_ended(io), watchdog(io) {}

    std::string path;
    std::uint64_t expect_messages;  // push: what each connection must receive
    std::vector<std::unique_ptr<WebSocket>> sockets;
    Gate connected, all_ended;
    asio::steady_timer watchdog;  // limits the connect phase, then the end
    std::size_t next_index = 0;
    std::size_t workers_left = 0;
    std::size_t live = 0;  // connections whose drive has not ended
    std::size_t connected_count = 0;
    std::uint64_t messages = 0;
    Clock::time_point started, last_end;
    bool connect_over = false;
    bool aborted = false;  // cut by its watchdog
    bool ending = false;   // the measurement is over: failures no longer count
};

class LoadRun {
  public:
    LoadRun(asio::io_context& io, const Options& opt, Notify notify)
        : io_(io), opt_(opt), notify_(notify), started_(io), released_(io), release_(io), signals_(io), input_(io) {
        result_.connections = opt.connections;
        // A text payload that is not one repeated byte, so a server echoing
        // the wrong slice of its buffer is noticed.
        payload_.resize(opt.size);
        for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = char('a' + i % 26);
    }

    asio::awaitable<void> run() {
        switch (opt_.mode) {
            case Mode::echo: co_await run_echo(); break;
            case Mode::push: co_await run_push(); break;
            case Mode::idle: co_await run_idle(); break;
            case Mode::serve: break;
        }
    }

    RunResult result() const { return result_; }

  private:
    asio::awaitable<void> run_echo() {
        Batch& batch = new_batch(opt_.path, 0);
        bool open = co_await open_batch(batch);
        started_.open();
        if (open) {
            co_await sleep(to_duration(opt_.warmup_s));
            notify_(Moment::window_start, result_);
            auto count0 = batch.messages;
            auto cpu0 = process_cpu_seconds();
            auto t0 = Clock::now();
            co_await sleep(to_duration(opt_.duration_s));
            result_.count = batch.messages - count0;
            result_.client_cpu_s = process_cpu_seconds() - cpu0;
            result_.seconds = seconds_between(t0, Clock::now());
            notify_(Moment::window_end, result_);
        }
        co_await end_batch(batch, true, opt_.close_grace_s, nullptr);
    }

    asio::awaitable<void> run_idle() {
        Batch& batch = new_batch(opt_.path, 0);
        if (co_await open_batch(batch)) {
            notify_(Moment::ready, result_);
            co_await wait_for_release();
        }
        // Not "ending": a connection the server dropped while idle fails
        // to close, and that is an error.
        released_.open();
        co_await end_batch(batch, batch.aborted, opt_.close_grace_s, nullptr);
    }

    // The server decides how long a push lasts (it sends the count asked
    // for, then closes), so each batch asks for about as many messages as
    // the one before shows fit in the time wanted: batches warm up until
    // the warm-up time is spent, then one batch is measured.
    asio::awaitable<void> run_push() {
        double rate = 0, warm_spent = 0;
        double want_total = std::max(first_push_total, double(opt_.connections));
        double limit_s = first_push_limit_s;
        for (;;) {
            bool measuring = warm_spent >= opt_.warmup_s && rate > 0;
            if (measuring) want_total = rate * opt_.duration_s;
            auto per_connection = std::max<std::uint64_t>(1, std::uint64_t(want_total / double(opt_.connections)));
            if (rate > 0) limit_s = push_time_slack * double(per_connection * opt_.connections) / rate + 1.0;

            Batch& batch = new_batch(opt_.path + "?n=" + std::to_string(per_connection) +
                                         "&size=" + std::to_string(opt_.size),
                                     per_connection);
            if (measuring) notify_(Moment::window_start, result_);
            auto cpu0 = process_cpu_seconds();
            if (co_await open_batch(batch)) {
                co_await end_batch(batch, false, limit_s, "the server did not finish its push in time");
            } else {
                co_await end_batch(batch, true, opt_.close_grace_s, nullptr);
            }
            if (result_.errors > 0) co_return;
            double elapsed = seconds_between(batch.started, batch.last_end);
            if (measuring) {
                result_.count = batch.messages;
                result_.seconds = elapsed;
                result_.client_cpu_s = process_cpu_seconds() - cpu0;
                notify_(Moment::window_end, result_);
                co_return;
            }
            warm_spent += elapsed;
            rate = double(batch.messages) / std::max(elapsed, 1e-6);
            // Later warm-up batches fill what is left of the warm-up time.
            want_total = rate * std::clamp(opt_.warmup_s - warm_spent, 0.1, std::max(opt_.warmup_s, 0.1));
        }
    }

    Batch& new_batch(std::string path, std::uint64_t expect) {
        batches_.push_back(std::make_unique<Batch>(io_, opt_.connections, std::move(path), expect));
        return *batches_.back();
    }

    // Opens the batch's connections, a bounded number of handshakes at a
    // time; false unless every one of them is open, in time.
    asio::awaitable<bool> open_batch(Batch& batch) {
        batch.started = Clock::now();
        batch.last_end = batch.started;
        batch.watchdog.expires_after(to_duration(opt_.connect_timeout_s));
        batch.watchdog.async_wait([this, &batch](const error_code& ec) {
            if (ec || batch.connect_over) return;
            batch.aborted = true;
            fail(batch, "not every connection was open in time");
            close_all(batch);
        });
        batch.workers_left = std::min(opt_.handshakes_in_flight, opt_.connections);
        for (std::size_t i = batch.workers_left; i > 0; --i) {
            asio::co_spawn(io_, open_connections(batch), asio::detached);
        }
        co_await batch.connected.wait();
        batch.connect_over = true;
        batch.watchdog.cancel();
        result_.connected = batch.connected_count;
        result_.connect_s = seconds_between(batch.started, Clock::now());
        if (batch.live == 0) batch.all_ended.open();
        co_return !batch.aborted && batch.connected_count == batch.sockets.size();
    }

    // Waits for every connection of the batch to end; `ending` tells them
    // to close now. After `limit_s` what is left is cut (an error when
    // `why` is given).
    asio::awaitable<void> end_batch(Batch& batch, bool ending, double limit_s, const char* why) {
        batch.ending = batch.ending || ending;
        batch.watchdog.expires_after(to_duration(limit_s));
        batch.watchdog.async_wait([this, &batch, why](const error_code& ec) {
            if (ec) return;
            if (why) fail(batch, why);
            batch.ending = true;
            close_all(batch);
        });
        co_await batch.all_ended.wait();
        batch.watchdog.cancel();
        close_all(batch);
    }

    asio::awaitable<void> sleep(Clock::duration d) {
        asio::steady_timer timer(io_, d);
        error_code ec;
        co_await timer.async_wait(with_error(ec));
    }

    static void close_all(Batch& batch) {
        for (auto& ws : batch.sockets) {
            if (!ws) continue;
            error_code ignored;
            ws->next_layer().close(ignored);
        }
    }

    void fail(Batch& batch, const std::string& what) {
        if (batch.ending) return;
        if (result_.errors++ == 0) result_.first_error = what;
    }

    void fail(Batch& batch, const std::string& step, const error_code& ec, WebSocket& ws) {
        if (ec == websocket::error::closed) {
            fail(batch, step + ": closed by the server (code " + std::to_string(ws.reason().code) + ")");
        } else {
            fail(batch, step + ": " + ec.message());
        }
    }

    asio::awaitable<void> open_connections(Batch& batch) {
        tcp::endpoint endpoint(asio::ip::make_address(opt_.host), opt_.port);
        std::string host = opt_.host + ":" + std::to_string(opt_.port);
        while (batch.next_index < batch.sockets.size() && !batch.aborted) {
            auto& ws = batch.sockets[batch.next_index++];
            ws = std::make_unique<WebSocket>(io_);
            error_code ec;
            co_await ws->next_layer().async_connect(endpoint, with_error(ec));
            if (ec) {
                fail(batch, "connect", ec, *ws);
                continue;
            }
            ws->next_layer().set_option(tcp::no_delay(true), ec);
            // The mask of each frame needs no unpredictability here: the
            // fast generator keeps the client's cost per message low.
            ws->secure_prng(false);
            if (opt_.deflate) {
                websocket::permessage_deflate offer;
                offer.client_enable = true;
                ws->set_option(offer);
            }
            ws->set_option(websocket::stream_base::decorator(
                [](websocket::request_type& req) { req.set(beast::http::field::user_agent, "ws_load"); }));
            co_await ws->async_handshake(host, batch.path, with_error(ec));
            if (ec) {
                fail(batch, "handshake", ec, *ws);
                continue;
            }
            ++batch.connected_count;
            ++batch.live;
            asio::co_spawn(io_, drive(batch, *ws), asio::detached);
        }
        if (--batch.workers_left == 0) batch.connected.open();
    }

    asio::awaitable<void> drive(Batch& batch, WebSocket& ws) {
        switch (opt_.mode) {
            case Mode::echo: co_await echo(batch, ws); break;
            case Mode::push: co_await push(batch, ws); break;
            case Mode::idle: co_await idle(batch, ws); break;
            case Mode::serve: break;
        }
        batch.last_end = Clock::now();
        if (--batch.live == 0 && batch.connect_over) batch.all_ended.open();
    }

    asio::awaitable<void> echo(Batch& batch, WebSocket& ws) {
        co_await started_.wait();
        ws.text(true);
        beast::flat_buffer buffer;
        error_code ec;
        while (!batch.ending) {
            co_await ws.async_write(asio::buffer(payload_), with_error(ec));
            if (ec) co_return fail(batch, "write", ec, ws);
            co_await ws.async_read(buffer, with_error(ec));
            if (ec) co_return fail(batch, "read", ec, ws);
            if (!ws.got_text() || buffer.size() != payload_.size() ||
                std::memcmp(buffer.data().data(), payload_.data(), payload_.size()) != 0) {
                co_return fail(batch, "the echo differs from the message sent");
            }
            buffer.consume(buffer.size());
            ++batch.messages;
        }
        co_await ws.async_close(websocket::close_code::normal, with_error(ec));
    }

    // Reads every message up to the server's close, which must be a normal
    // one after exactly the count asked for.
    asio::awaitable<void> push(Batch& batch, WebSocket& ws) {
        beast::flat_buffer buffer;
        std::uint64_t got = 0;
        for (;;) {
            error_code ec;
            co_await ws.async_read(buffer, with_error(ec));
            // The close frame was read: a server that shuts its socket
            // without waiting for the client's close frame makes the
            // teardown fail (reset), but the stream itself ended well.
            bool close_read = ec && ws.reason().code != websocket::close_code::none;
            if (close_read && ws.reason().code == websocket::close_code::normal && got == batch.expect_messages) {
                co_return;
            }
            if (close_read) {
                co_return fail(batch, "push closed with code " + std::to_string(ws.reason().code) + " after " +
                                          std::to_string(got) + " of " + std::to_string(batch.expect_messages) +
                                          " messages");
            }
            if (ec) co_return fail(batch, "read after " + std::to_string(got) + " messages", ec, ws);
            if (!ws.got_text() || buffer.size() != opt_.size || ++got > batch.expect_messages) {
                co_return fail(batch, "pushed message " + std::to_string(got) + " is " +
                                          (ws.got_text() ? "a text" : "binary") + " of " +
                                          std::to_string(buffer.size()) + " bytes; asked for " +
                                          std::to_string(batch.expect_messages) + " texts of " +
                                          std::to_string(opt_.size));
            }
            buffer.consume(buffer.size());
            ++batch.messages;
        }
    }

    asio::awaitable<void> idle(Batch& batch, WebSocket& ws) {
        co_await released_.wait();
        error_code ec;
        co_await ws.async_close(websocket::close_code::normal, with_error(ec));
        if (ec && ec != asio::error::operation_aborted) fail(batch, "close after idling", ec, ws);
    }

    // Idle mode holds its connections until a line (or EOF) on standard
    // input, SIGINT or SIGTERM. The objects the handlers use are members:
    // cancelled handlers still run after this returns.
    asio::awaitable<void> wait_for_release() {
        error_code ec;
        signals_.add(SIGINT, ec);
        signals_.add(SIGTERM, ec);
        signals_.async_wait([this](const error_code& ec, int) {
            if (!ec) release_.open();
        });
        input_.assign(::dup(STDIN_FILENO), ec);
        if (!ec) {
            asio::async_read_until(input_, asio::dynamic_buffer(input_line_), '\n',
                                   [this](const error_code&, std::size_t) { release_.open(); });
        }
        co_await release_.wait();
        signals_.cancel();
        input_.close(ec);
    }

    asio::io_context& io_;
    const Options& opt_;
    Notify notify_;
    std::string payload_;
    std::vector<std::unique_ptr<Batch>> batches_;
    Gate started_, released_, release_;
    asio::signal_set signals_;
    asio::posix::stream_descriptor input_;
    std::string input_line_;
    RunResult result_;
};

}  // namespace

RunResult run_load(const Options& opt, Notify notify) {
    asio::io_context io(1);
    LoadRun load(io, opt, notify);
    asio::co_spawn(io, load.run(), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    return load.result();
}

}  // namespace ws_load
