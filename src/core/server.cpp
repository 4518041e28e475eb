// Listener set-up, the accept loop, SIGINT, the deadline sweep and the drain.
#include "core/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/accept_backoff.hpp"
#include "core/connection.hpp"
#include "core/connection_registry.hpp"
#include "log/log.hpp"

namespace quelm_core {

namespace detail {

// Lets shutdown() reach a run in progress from any thread, or be remembered
// until a run starts.
struct ShutdownSwitch {
    std::mutex mutex;
    bool requested = false;
    std::function<void()> notify;

    void request() {
        std::function<void()> n;
        {
            std::lock_guard lock(mutex);
            requested = true;
            n = notify;
        }
        if (n) n();
    }
    // False when a shutdown was already requested.
    bool arm(std::function<void()> n) {
        std::lock_guard lock(mutex);
        if (requested) return false;
        notify = std::move(n);
        return true;
    }
    void disarm() {
        std::lock_guard lock(mutex);
        notify = nullptr;
        requested = false;
    }
};

}  // namespace detail

namespace {

using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

constexpr std::string_view server_target = "quelm_core::server";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::size_t default_worker_threads() noexcept {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 4 : n;
}

RunFailure failure_of(const error_code& ec) { return RunFailure{ec, ec.message()}; }
RunFailure errno_failure(int err) { return failure_of(error_code(err, boost::system::system_category())); }

// How often the connections' deadlines are checked: a fraction of the
// shortest timeout, so that none runs over by much.
std::chrono::milliseconds sweep_interval(const ConnectionTimeouts& t) {
    const auto shortest = std::min({t.request_head, t.keep_alive_idle, t.body_read, t.linger});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
}

// Why the previous action of a signal is saved and put back: asio resets
// the signal to the default action when its last signal set goes away,
// which would leave the host process (an interpreter with its own Ctrl+C
// handling) killed by the next Ctrl+C. The action is restored only if asio
// did reset it, so another live signal set keeps its handler.
class SignalRestore {
public:
    explicit SignalRestore(int signal) noexcept : signal_(signal) {
        saved_ok_ = ::sigaction(signal_, nullptr, &saved_) == 0;
    }
    ~SignalRestore() {
        struct sigaction now {};
        if (!saved_ok_ || ::sigaction(signal_, nullptr, &now) != 0) return;
        if (!(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_DFL) ::sigaction(signal_, &saved_, nullptr);
    }
    SignalRestore(const SignalRestore&) = delete;
    SignalRestore& operator=(const SignalRestore&) = delete;

private:
    int signal_;
    struct sigaction saved_ {};
    bool saved_ok_ = false;
};

// How often a drain that ends when idle looks at the connection count.
constexpr std::chrono::milliseconds idle_drain_poll{20};

// Why everything here lives on one strand: the accept loop, the SIGINT
// handler and shutdown() all touch the acceptor, which is not thread-safe,
// while the runtime runs handlers on several threads. Handlers hold the
// state weakly, so a late completion after run has ended does nothing.
struct RunState {
    explicit RunState(const Strand& strand)
        : acceptor(strand), unix_acceptor(strand), signals(strand), pause(strand), sweeper(strand), drain(strand) {}

    // The first signal (or shutdown()) stops accepting and starts the
    // drain; a second signal during the drain ends it at once.
    void on_signal() {
        if (!stopping) return stop();
        cut_drain_short = true;
        drain.cancel();
    }

    void stop() {
        if (stopping) return;
        stopping = true;
        error_code ignored;
        acceptor.cancel(ignored);
        unix_acceptor.cancel(ignored);
        pause.cancel();
    }

    // One of the two is open.
    tcp::acceptor acceptor;
    asio::local::stream_protocol::acceptor unix_acceptor;
    asio::signal_set signals;
    // The accept loop's back-off wait.
    asio::steady_timer pause;
    asio::steady_timer sweeper;
    asio::steady_timer drain;
    bool stopping = false;
    bool cut_drain_short = false;
};

// Waits for the next SIGINT or SIGTERM, as long as the run lasts.
void await_signal(const std::weak_ptr<RunState>& weak) {
    auto state = weak.lock();
    if (!state) return;
    state->signals.async_wait([weak](const error_code& wait_ec, int) {
        if (wait_ec) return;
        if (auto s = weak.lock()) {
            s->on_signal();
            await_signal(weak);
        }
    });
}

// Checks the connections' deadlines until the run ends.
void schedule_sweep(const std::weak_ptr<RunState>& weak, std::shared_ptr<ConnectionRegistry> registry,
                    std::chrono::milliseconds interval) {
    auto state = weak.lock();
    if (!state) return;
    state->sweeper.expires_after(interval);
    state->sweeper.async_wait([weak, registry = std::move(registry), interval](const error_code& ec) mutable {
        if (ec) return;
        registry->sweep(std::chrono::steady_clock::now());
        schedule_sweep(weak, std::move(registry), interval);
    });
}

// Waits before the next accept after a failure that retrying at once cannot
// mend, and logs such failures at most once a second with their count.
asio::awaitable<void> back_off(RunState& state, AcceptBackoff& backoff, const error_code& ec) {
    const AcceptBackoff::Step step = backoff.failed(AcceptBackoff::clock::now());
    if (step.report && step.failures <= 1) {
        quelm_log::log(quelm_log::Level::error, server_target, "Accept error: {}", ec.message());
    } else if (step.report) {
        const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(step.span);
        quelm_log::log(quelm_log::Level::error, server_target, "Accept error: {} ({} times in the last {} ms)",
                       ec.message(), step.failures, span.count());
    }
    state.pause.expires_after(step.pause);
    co_await state.pause.async_wait(use_tuple);
}

std::optional<RunFailure> adopt_listener(RunState& state, int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        return errno_failure(err);
    }
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int err = errno;
        ::close(fd);
        return errno_failure(err);
    }
    error_code ec;
    if (address.ss_family == AF_UNIX) {
        state.unix_acceptor.assign(asio::local::stream_protocol(), fd, ec);
    } else {
        state.acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    }
    if (ec) {
        ::close(fd);
        return failure_of(ec);
    }
    return std::nullopt;
}

std::optional<RunFailure> bind_listener(tcp::acceptor& acceptor, const tcp::endpoint& address) {
    error_code ec;
    acceptor.open(address.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(address, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
        return failure_of(ec);
    }
    return std::nullopt;
}

struct RunInputs {
    ServerSettings settings;
    int listener_fd = -1;
    std::shared_ptr<const ConnectionSettings> connections;
    std::shared_ptr<detail::ShutdownSwitch> shutdown;
    asio::any_io_executor io;
};

quelm_base::Result<ListenAddress, RunFailure> listen_address(RunState& state, bool tls) {
    ListenAddress address;
    address.tls = tls;
    error_code ec;
    if (state.unix_acceptor.is_open()) {
        if (tls) {
            return quelm_base::Err{RunFailure{asio::error::operation_not_supported, "TLS is not served on a Unix socket"}};
        }
        address.unix_path = state.unix_acceptor.local_endpoint(ec).path();
    } else {
        address.endpoint = state.acceptor.local_endpoint(ec);
    }
    if (ec) return quelm_base::Err{failure_of(ec)};
    return address;
}

Transport accepted_transport(tcp::socket socket, const ServerSettings& settings) {
    if (settings.tcp_nodelay) {
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
    }
    if (settings.tls) return tls_stream(std::move(socket), *settings.tls);
    return socket;
}

Transport accepted_transport(unix_socket socket, const ServerSettings&) { return socket; }

tcp::endpoint peer_address(const tcp::endpoint& peer) { return peer; }
// A Unix peer has no address; the connection knows it from its transport.
tcp::endpoint peer_address(const asio::local::stream_protocol::endpoint&) { return {}; }

std::string shown_peer(const tcp::endpoint& peer) { return format_endpoint(peer); }
std::string shown_peer(const asio::local::stream_protocol::endpoint&) { return "a Unix socket peer"; }

// Accepts until the run stops, each connection on a task of its own.
template <class Acceptor>
asio::awaitable<void> accept_loop(RunState& state, Acceptor& acceptor, const RunInputs& in,
                                  std::shared_ptr<std::atomic<std::size_t>> counter) {
    const std::size_t max_connections = in.settings.max_connections;
    AcceptBackoff backoff;
    while (!state.stopping) {
        typename Acceptor::endpoint_type peer;
        auto [accept_ec, socket] = co_await acceptor.async_accept(in.io, peer, use_tuple);
        if (accept_ec == asio::error::operation_aborted && state.stopping) break;
        if (accept_ec && AcceptBackoff::applies(accept_ec)) {
            co_await back_off(state, backoff, accept_ec);
            continue;
        }
        if (accept_ec) {
            quelm_log::log(quelm_log::Level::error, server_target, "Accept error: {}", accept_ec.message());
            continue;
        }
        backoff.succeeded();
        // One atomic step decides, so concurrent ends never let the count pass the limit.
        if (counter->fetch_add(1, std::memory_order_acq_rel) >= max_connections) {
            counter->fetch_sub(1, std::memory_order_acq_rel);
            quelm_log::log(quelm_log::Level::warn, server_target, "Max connections reached, rejecting {}",
                           shown_peer(peer));
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        asio::co_spawn(in.io,
                       serve_connection(accepted_transport(std::move(socket), in.settings), peer_address(peer),
                                        in.connections, ConnectionSlot(counter)),
                       asio::detached);
    }
}

// The whole run on the strand; the error when the listener fails.
asio::awaitable<std::optional<RunFailure>> serve(Strand strand, RunInputs in) {
    const SignalRestore restore_sigint(SIGINT);
    const SignalRestore restore_sigterm(SIGTERM);
    auto state = std::make_shared<RunState>(strand);

    if (auto failed = in.listener_fd >= 0 ? adopt_listener(*state, in.listener_fd)
                                          : bind_listener(state->acceptor, in.settings.listen_address)) {
        co_return failed;
    }
    auto listening = listen_address(*state, in.settings.tls != nullptr);
    if (!listening) co_return std::move(listening).error();
    const ListenAddress& local = listening.value();
    const std::string shown = local.endpoint ? format_endpoint(*local.endpoint) : local.unix_path;

    quelm_log::log(quelm_log::Level::info, server_target, "QUELM engine listening on {} (workers: {}, http2: {})",
                   shown, in.settings.worker_threads, in.settings.http2);
    if (in.settings.http2) {
        quelm_log::log(quelm_log::Level::warn, server_target, "HTTP/2 is not supported; serving HTTP/1.1");
    }

    error_code ec;
    const std::weak_ptr<RunState> weak = state;
    state->signals.add(SIGINT, ec);
    state->signals.add(SIGTERM, ec);
    await_signal(weak);
    if (!in.shutdown->arm([weak, strand] {
            asio::post(strand, [weak] {
                if (auto s = weak.lock()) s->stop();
            });
        })) {
        state->stop();
    }
    if (in.settings.on_listening) in.settings.on_listening(local);
    const std::shared_ptr<ConnectionRegistry> registry = in.connections->registry;
    schedule_sweep(weak, registry, sweep_interval(in.settings.timeouts));

    auto counter = std::make_shared<std::atomic<std::size_t>>(0);
    if (state->unix_acceptor.is_open()) {
        co_await accept_loop(*state, state->unix_acceptor, in, counter);
    } else {
        co_await accept_loop(*state, state->acceptor, in, counter);
    }

    quelm_log::log(quelm_log::Level::info, server_target, "Shutdown signal received, draining connections...");
    // New clients are refused from now on rather than left waiting unserved;
    // idle connections close, busy ones close after their answer.
    state->acceptor.close(ec);
    state->unix_acceptor.close(ec);
    registry->start_drain();
    if (in.settings.on_drain) in.settings.on_drain();
    const auto drain_end = std::chrono::steady_clock::now() + in.settings.drain_timeout;
    while (!state->cut_drain_short) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= drain_end) break;
        if (in.settings.drain_ends_when_idle && counter->load(std::memory_order_acquire) == 0) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_end - now);
        state->drain.expires_after(in.settings.drain_ends_when_idle ? std::min(left, idle_drain_poll) : left);
        co_await state->drain.async_wait(use_tuple);
    }
    quelm_log::log(quelm_log::Level::info, server_target, "Server shutdown complete");
    if (in.connections->access_log) in.connections->access_log->close();

    state->sweeper.cancel();
    in.shutdown->disarm();
    error_code ignored;
    state->signals.cancel(ignored);
    // The signal set goes with the state, before the signals' actions are restored.
    state.reset();
    co_return std::nullopt;
}

}  // namespace

std::string ListenAddress::url() const {
    if (!endpoint) return "unix:" + unix_path;
    return (tls ? "https://" : "http://") + format_endpoint(*endpoint);
}

ServerBuilder::ServerBuilder() { settings_.worker_threads = default_worker_threads(); }

ServerBuilder::ServerBuilder(ServerBuilder&& other) noexcept : settings_(std::move(other.settings_)) {
    other.settings_.listener_fd = -1;
}

ServerBuilder& ServerBuilder::operator=(ServerBuilder&& other) noexcept {
    if (this != &other) {
        if (settings_.listener_fd >= 0) ::close(settings_.listener_fd);
        settings_ = std::move(other.settings_);
        other.settings_.listener_fd = -1;
    }
    return *this;
}

ServerBuilder::~ServerBuilder() {
    if (settings_.listener_fd >= 0) ::close(settings_.listener_fd);
}

ServerBuilder& ServerBuilder::worker_threads(std::size_t n) noexcept {
    settings_.worker_threads = n == 0 ? 1 : n;
    return *this;
}

ServerBuilder& ServerBuilder::listener(int fd) noexcept {
    if (settings_.listener_fd >= 0 && settings_.listener_fd != fd) ::close(settings_.listener_fd);
    settings_.listener_fd = fd;
    return *this;
}

Server ServerBuilder::build_with_router_and_handler(std::shared_ptr<quelm_router::Router> router,
                                                    RequestHandler handler) {
    if (!router) router = std::make_shared<quelm_router::Router>();
    router->freeze();
    auto pipeline = std::make_shared<Pipeline>();
    pipeline->set_handler(std::move(handler));
    ServerSettings settings = std::move(settings_);
    settings_.listener_fd = -1;
    return Server(std::move(settings), std::move(router), std::move(pipeline));
}

Server::Server(ServerSettings settings, std::shared_ptr<const quelm_router::Router> router,
               std::shared_ptr<Pipeline> pipeline)
    : settings_(std::move(settings)),
      router_(std::move(router)),
      pipeline_(std::move(pipeline)),
      shutdown_(std::make_shared<detail::ShutdownSwitch>()) {}

Server::Server(Server&& other) noexcept
    : settings_(std::move(other.settings_)),
      router_(std::move(other.router_)),
      pipeline_(std::move(other.pipeline_)),
      shutdown_(std::move(other.shutdown_)) {
    other.settings_.listener_fd = -1;
}

Server& Server::operator=(Server&& other) noexcept {
    if (this != &other) {
        if (settings_.listener_fd >= 0) ::close(settings_.listener_fd);
        settings_ = std::move(other.settings_);
        router_ = std::move(other.router_);
        pipeline_ = std::move(other.pipeline_);
        shutdown_ = std::move(other.shutdown_);
        other.settings_.listener_fd = -1;
    }
    return *this;
}

Server::~Server() {
    if (settings_.listener_fd >= 0) ::close(settings_.listener_fd);
}

void Server::shutdown() {
    if (shutdown_) shutdown_->request();
}

asio::awaitable<quelm_base::Status<RunFailure>> Server::run() {
    RunInputs in;
    in.io = co_await asio::this_coro::executor;
    in.settings = settings_;
    // The descriptor now belongs to this run, which closes it.
    in.listener_fd = std::exchange(settings_.listener_fd, -1);
    in.settings.listener_fd = -1;
    auto connections = std::make_shared<ConnectionSettings>();
    connections->router = router_;
    connections->pipeline = pipeline_;
    connections->max_body_size = settings_.max_body_size;
    connections->service.unmatched_to_handler = settings_.unmatched_to_handler;
    if (settings_.max_concurrency > 0) {
        connections->concurrency = std::make_shared<ConcurrencyLimit>(settings_.max_concurrency);
    }
    connections->keep_alive = true;
    connections->timeouts = settings_.timeouts;
    connections->registry = std::make_shared<ConnectionRegistry>();
    // Filtered out, it costs nothing: no sink, no writer thread.
    if (settings_.access_log && quelm_log::enabled(quelm_log::Level::info, access_target)) {
        connections->access_log = std::make_shared<AccessLog>();
        connections->proxy_trust = settings_.proxy_trust;
    }
    in.connections = std::move(connections);
    in.shutdown = shutdown_;

    Strand strand = asio::make_strand(in.io);
    std::optional<RunFailure> failed = co_await asio::co_spawn(strand, serve(strand, std::move(in)), asio::use_awaitable);
    if (failed) co_return quelm_base::Err{std::move(*failed)};
    co_return quelm_base::Ok{};
}

}  // namespace quelm_core
