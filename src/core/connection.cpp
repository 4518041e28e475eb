// The HTTP/1.1 connection loop: reading heads, handing bodies to handlers,
// writing framed responses, draining, closing and the upgrade hand-over.
#include "core/connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <variant>

#include "base/error_category.hpp"
#include "core/request_parser.hpp"
#include "core/response_writer.hpp"
#include "core/service.hpp"
#include "core/wire.hpp"
#include "log/log.hpp"

namespace quelm_core {

namespace {

namespace http = boost::beast::http;
using boost::system::error_code;
using quelm_base::Err;

constexpr std::string_view connection_target = "quelm_core::connection";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
bool is_protocol_error(const error_code& ec) noexcept {
    return ec.category() == http::make_error_code(http::error::bad_method).category() ||
           ec.category() == request_error_category();
}

constexpr char connection_category_name[] = "quelm.connection";

// Why a shared object: the connection is also the body stream of the request
// being served, and a BodyReader (held by the handler's task) keeps it alive
// even if the handler lets the reader outlive the request; such a late read
// sees a new generation and is refused, it never touches a freed socket.
class Connection final : public BodyStream, public std::enable_shared_from_this<Connection> {
public:
    Connection(Transport transport, tcp::endpoint peer, std::shared_ptr<const ConnectionSettings> settings)
        : transport_(std::move(transport)),
          peer_(std::move(peer)),
          settings_(std::move(settings)),
          watch_(settings_->registry, transport_.native_handle()) {}

    // What ended the connection; no error for a clean end.
    asio::awaitable<error_code> run();

    asio::awaitable<quelm_base::Result<std::size_t, BodyError>> read_some(std::string& out, std::size_t max) override;
    bool finished() const noexcept override { return !parser_ || parser_->is_done(); }
    std::optional<std::uint64_t> length_hint() const noexcept override {
        if (!parser_ || !parser_->is_header_done()) return std::nullopt;
        const auto remaining = parser_->content_length_remaining();
        return remaining ? std::optional<std::uint64_t>(*remaining) : std::nullopt;
    }
    std::uint64_t generation() const noexcept override { return generation_.load(std::memory_order_acquire); }

private:
    asio::awaitable<error_code> handshake();
    void note_forwarded_client(const RequestHead& head);
    asio::awaitable<error_code> fill();
    asio::awaitable<error_code> read_head();
    asio::awaitable<quelm_base::Result<std::size_t, BodyError>> pull_body(std::string* out, std::size_t max);
    asio::awaitable<bool> discard_body(std::uint64_t budget, std::chrono::steady_clock::time_point until);
    asio::awaitable<WriteResult> write_response(Response& response, const WireContext& context);
    // The switch to another protocol: write_response's other road, in a
    // frame of its own, so that write_response's stays small enough for
    // Asio's frame cache.
    asio::awaitable<WriteResult> hand_over(Response& response, UpgradeHandler upgrade);
    asio::awaitable<void> close(bool linger, std::size_t linger_budget = max_linger_discard,
                                std::chrono::steady_clock::duration linger_time = {});
    asio::awaitable<void> close_after_early_answer();
    asio::awaitable<void> answer_timeout();

    // Connection::run's steps. Only the common road runs per request
    // without a frame of its own; the coroutines are the rarer roads.
    // The head could not be read (or none came): answer if need be, close.
    asio::awaitable<error_code> end_without_request(const error_code& head_ec);
    // The parsed head as the request handed to the service; notes what the
    // answer and the access log need.
    IncomingRequest take_request(WireContext& asked);
    // After the handler: whether a body that failed to read still leaves
    // someone to answer (the answer replaced when the client's body was at
    // fault).
    bool answer_despite_body_error(Response& response);
    // Whether the answer may keep the connection.
    WireContext answer_context(const WireContext& asked) const;
    void record_access(const WireContext& asked, std::uint16_t status);
    // After an answer that ends the connection (or failed to go out).
    asio::awaitable<error_code> end_after_answer(WriteResult written);
    // Drops what is left of the request's body; false when the connection
    // closed instead.
    asio::awaitable<bool> drain_unread_body();

    Transport transport_;
    tcp::endpoint peer_;
    std::shared_ptr<const ConnectionSettings> settings_;
    // Declared after the transport: it leaves the registry before the socket closes.
    WatchedConnection watch_;
    // Reused for every request of the connection.
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;
    std::optional<BodyError> body_error_;
    // Why the socket failed while a handler read the body.
    error_code socket_error_;
    std::atomic<std::uint64_t> generation_{0};
    bool continue_pending_ = false;
    bool handler_active_ = false;
    // While the rest of a body is dropped after the answer: when to give up.
    std::optional<std::chrono::steady_clock::time_point> discard_until_;
    // The request line's parts, kept for the access log only when it is on;
    // reused from request to request.
    std::string access_method_;
    std::string access_target_;
    std::string access_client_;
    std::chrono::steady_clock::time_point access_started_;
    ResponseWriter writer_{transport_, peer_};
};

void Connection::note_forwarded_client(const RequestHead& head) {
    access_client_.clear();
    const quelm_http::TrustedProxies* trust = settings_->proxy_trust.get();
    if (!trust) return;
    // A Unix socket's peer is a local process: trusted like the loopback.
    if (transport_.kind() != TransportKind::unix_socket && !trust->trusts(peer_.address())) return;
    if (auto client = quelm_http::forwarded_client(head.joined_values("x-forwarded-for"), *trust)) {
        access_client_ = std::move(*client);
    }
}

asio::awaitable<error_code> Connection::handshake() {
    // A client that never completes it is cut off like one that never
    // finishes a request head.
    watch_.wait(WaitPhase::head, settings_->timeouts.request_head);
    auto [ec] = co_await transport_.tls()->async_handshake(use_tuple);
    watch_.stop_waiting();
    if (watch_.expired()) co_return asio::error::timed_out;
    co_return ec;
}

asio::awaitable<error_code> Connection::fill() {
    auto [ec, n] = co_await transport_.async_read_some(buffer_.prepare(read_chunk_size), use_tuple);
    buffer_.commit(n);
    // A passed deadline shut the read side down; whatever the read saw, the wait is over.
    if (watch_.expired()) co_return asio::error::timed_out;
    co_return ec;
}

asio::awaitable<error_code> Connection::read_head() {
    parser_.emplace(settings_->max_body_size);
    RequestParser& parser = *parser_;
    bool started = false;
    WaitPhase waiting = WaitPhase::none;
    for (;;) {
        if (!started) {
            // Empty lines before a request line are ignored (RFC 9112 section 2.2).
            while (buffer_.size() > 0) {
                const char c = *static_cast<const char*>(buffer_.data().data());
                if (c != '\r' && c != '\n') break;
                buffer_.consume(1);
            }
            if (buffer_.size() > 0) {
                parser.reserve_head(std::min<std::size_t>(buffer_.size(), 4096));
                started = true;
            }
        }
        if (started && buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put_head(buffer_.data(), ec);
            buffer_.consume(used);
            if (!ec && parser.is_header_done()) {
                watch_.stop_waiting();
                co_return error_code{};
            }
            if (ec && ec != http::error::need_more) co_return ec;
            if (!ec) continue;
        }
        if (!started && waiting != WaitPhase::idle) {
            // Idle: during the drain the connection closes rather than wait.
            if (watch_.draining()) co_return http::error::end_of_stream;
            watch_.wait(WaitPhase::idle, settings_->timeouts.keep_alive_idle);
            waiting = WaitPhase::idle;
        } else if (started && waiting != WaitPhase::head) {
            // The head's deadline runs from its first byte.
            watch_.wait(WaitPhase::head, settings_->timeouts.request_head);
            waiting = WaitPhase::head;
        }
        const error_code ec = co_await fill();
        if (ec == asio::error::eof) co_return started ? http::error::partial_message : http::error::end_of_stream;
        if (ec == asio::error::timed_out && !started) co_return http::error::end_of_stream;
        if (ec) co_return ec;
    }
}

asio::awaitable<quelm_base::Result<std::size_t, BodyError>> Connection::pull_body(std::string* out, std::size_t max) {
    if (body_error_) co_return Err{*body_error_};
    RequestParser& parser = *parser_;
    if (parser.is_done()) co_return std::size_t{0};

    BodySink sink{out, max, 0};
    parser.set_sink(&sink);
    struct Unset {
        RequestParser& p;
        ~Unset() { p.set_sink(nullptr); }
    } unset{parser};

    for (;;) {
        if (buffer_.size() > 0) {
            error_code ec;
            const std::size_t used = parser.put_body(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != http::error::need_more) {
                body_error_ = ec == http::error::body_limit ? BodyError::too_large : BodyError::malformed;
                co_return Err{*body_error_};
            }
            if (sink.delivered > 0 || parser.is_done()) co_return sink.delivered;
            // Progress without body bytes (a chunk header): parse on.
            if (!ec && used > 0) continue;
        }
        if (continue_pending_) {
            // The client waits for this before it sends the body.
            continue_pending_ = false;
            if (const error_code ec = co_await writer_.write(asio::buffer(continue_line.data(), continue_line.size()))) {
                body_error_ = BodyError::io_error;
                socket_error_ = ec;
                co_return Err{*body_error_};
            }
        }
        if (discard_until_) {
            // Dropping what the client still sends: bounded in all, not per read.
            const auto now = std::chrono::steady_clock::now();
            if (now >= *discard_until_) {
                body_error_ = BodyError::io_error;
                socket_error_ = asio::error::timed_out;
                co_return Err{*body_error_};
            }
            watch_.wait(WaitPhase::linger, *discard_until_ - now);
        } else {
            watch_.wait(WaitPhase::body, settings_->timeouts.body_read);
        }
        const error_code ec = co_await fill();
        watch_.stop_waiting();
        if (ec == asio::error::eof) {
            body_error_ = BodyError::incomplete;
            co_return Err{*body_error_};
        }
        if (ec) {
            body_error_ = BodyError::io_error;
            socket_error_ = ec;
            co_return Err{*body_error_};
        }
    }
}

asio::awaitable<quelm_base::Result<std::size_t, BodyError>> Connection::read_some(std::string& out, std::size_t max) {
    if (!handler_active_ || !parser_) co_return Err{BodyError::detached};
    co_return co_await pull_body(&out, max);
}

asio::awaitable<bool> Connection::discard_body(std::uint64_t budget, std::chrono::steady_clock::time_point until) {
    discard_until_ = until;
    std::uint64_t dropped = 0;
    bool ended = true;
    while (!parser_->is_done()) {
        auto got = co_await pull_body(nullptr, 0);
        if (!got) {
            ended = false;
            break;
        }
        dropped += got.value();
        if (dropped > budget) {
            ended = false;
            break;
        }
    }
    discard_until_.reset();
    watch_.stop_waiting();
    co_return ended;
}

asio::awaitable<void> Connection::close_after_early_answer() {
    const auto until = std::chrono::steady_clock::now() + early_answer_discard_time;
    // The answer is complete: a half-close tells the client so at once,
    // while what it still sends is read.
    if (!transport_.secure()) transport_.shutdown_send();
    if (!continue_pending_ && !body_error_) {
        // The framing says where the body ends: once it has, closing resets nothing.
        (void)co_await discard_body(max_early_answer_discard, until);
        co_await close(!parser_->is_done() || buffer_.size() > 0);
        co_return;
    }
    // A client told to wait for 100 Continue may send nothing more, or the
    // body anyway: whatever comes is dropped until it closes.
    co_await close(true, max_early_answer_discard, until - std::chrono::steady_clock::now());
}

asio::awaitable<void> Connection::close(bool linger, std::size_t linger_budget,
                                        std::chrono::steady_clock::duration linger_time) {
    if (tls_stream* tls = transport_.tls(); tls && !linger && !watch_.expired()) {
        // close_notify, so that the client can tell the end from a cut;
        // the wait for its answer is bounded like the linger. A lingering
        // close skips it: a client still sending would have its data
        // refused, and the answer it has yet to read could be reset away.
        watch_.wait(WaitPhase::linger, settings_->timeouts.linger);
        auto [ec] = co_await tls->async_shutdown(use_tuple);
        (void)ec;
        watch_.leave();
        transport_.close();
        co_return;
    }
    transport_.shutdown_send();
    if (linger) {
        // Let the peer's pending bytes arrive and drop them, until it closes
        // or the linger time is up.
        watch_.wait(WaitPhase::linger,
                    linger_time > std::chrono::steady_clock::duration::zero() ? linger_time : settings_->timeouts.linger);
        std::size_t dropped = buffer_.size();
        buffer_.clear();
        while (dropped <= linger_budget) {
            auto [ec, n] = co_await transport_.async_read_some(buffer_.prepare(read_chunk_size), use_tuple);
            if (ec) break;
            dropped += n;
        }
    }
    watch_.leave();
    transport_.close();
}

asio::awaitable<void> Connection::answer_timeout() {
    // The read side is already shut down; the write is bounded like the linger.
    watch_.wait(WaitPhase::linger, settings_->timeouts.linger);
    Response answer = Response::full(408, {}, quelm_base::Bytes{});
    co_await write_response(answer, WireContext{11, false, false, false});
    co_await close(true);
}

asio::awaitable<WriteResult> Connection::write_response(Response& response, const WireContext& context) {
    const bool answered_101 = response.status == 101;
    const WirePlan plan = writer_.begin(response, context);
    UpgradeHandler upgrade = std::move(response.on_upgrade);

    if (plan.switching) co_return co_await hand_over(response, std::move(upgrade));
    if (upgrade) upgrade(Err{answered_101 ? UpgradeError::not_requested : UpgradeError::not_switched});

    if (plan.framing == BodyFraming::none) {
        if (error_code ec = co_await writer_.write(asio::buffer(writer_.head()))) {
            co_return WriteResult{AfterWrite::failed, ec};
        }
        co_return WriteResult{plan.close_after ? AfterWrite::close : AfterWrite::keep_alive, {}};
    }
    // A complete body is read through a source kept here, so that the
    // body's frame stays small.
    std::optional<CompleteBody> complete;
    if (!response.is_streaming()) complete.emplace(std::get<0>(response.body));
    BodySource& source = complete ? static_cast<BodySource&>(*complete) : *std::get<1>(response.body);
    co_return co_await writer_.write_body(source, plan);
}

asio::awaitable<WriteResult> Connection::hand_over(Response& response, UpgradeHandler upgrade) {
    // Unless the upgrade answers the handshake itself, the head goes out
    // first.
    if (!response.upgrade_writes_head || !upgrade) {
        if (error_code ec = co_await writer_.write(asio::buffer(writer_.head()))) {
            if (upgrade) upgrade(Err{UpgradeError::write_failed});
            co_return WriteResult{AfterWrite::failed, ec};
        }
        if (!upgrade) co_return WriteResult{AfterWrite::close, {}};
    }
    std::string leftover = boost::beast::buffers_to_string(buffer_.data());
    buffer_.clear();
    watch_.leave();
    upgrade(UpgradedConnection{std::move(transport_), std::move(leftover)});
    co_return WriteResult{AfterWrite::handed_over, {}};
}

asio::awaitable<error_code> Connection::run() {
    if (transport_.tls()) {
        if (const error_code ec = co_await handshake()) {
            watch_.leave();
            transport_.close();
            co_return ec;
        }
    }
    const QuelmService service(peer_, transport_.local_endpoint(), transport_.kind(), settings_->router,
                               settings_->pipeline, settings_->service);
    ConcurrencyLimit* const concurrency = settings_->concurrency.get();

    for (;;) {
        if (const error_code head_ec = co_await read_head()) co_return co_await end_without_request(head_ec);

        WireContext asked;
        IncomingRequest request = take_request(asked);
        Response response;
        std::string handler_failure;
        // Held until the response is written (or the socket handed over).
        ConcurrencyLimit::Permit permit;
        if (concurrency && !concurrency->try_acquire(permit)) {
            response = service_unavailable_response();
        } else {
            handler_active_ = true;
            try {
                response = co_await service.call(std::move(request));
            } catch (const std::exception& e) {
                handler_failure = e.what();
            } catch (...) {
                handler_failure = "unknown exception";
            }
            handler_active_ = false;
        }
        // Readers of this request are detached from now on.
        generation_.fetch_add(1, std::memory_order_acq_rel);

        if (!handler_failure.empty()) {
            quelm_log::log(quelm_log::Level::error, connection_target, "Request handler failed for {}: {}",
                           format_endpoint(peer_), handler_failure);
            response = box_full_response(quelm_http::HttpResponse::internal_error());
        }
        if (!answer_despite_body_error(response)) {
            co_await close(false);
            co_return body_error_ == BodyError::io_error ? socket_error_ : make_error_code(BodyError::incomplete);
        }

        WriteResult written;
        try {
            written = co_await write_response(response, answer_context(asked));
        } catch (const std::exception& e) {
            quelm_log::log(quelm_log::Level::debug, connection_target, "Writing the response failed for {}: {}",
                           format_endpoint(peer_), e.what());
            written = WriteResult{AfterWrite::failed, ConnectionError::response_write_failed};
        }
        record_access(asked, response.status);
        permit.release();
        if (written.next != AfterWrite::keep_alive) co_return co_await end_after_answer(std::move(written));
        // A short rest of the body keeps the connection; a longer one is
        // still dropped, within bounds, so that the close resets nothing.
        if (!parser_->is_done() && !co_await drain_unread_body()) co_return error_code{};
    }
}

asio::awaitable<error_code> Connection::end_without_request(const error_code& head_ec) {
    if (head_ec == http::error::end_of_stream) {
        co_await close(false);
        co_return error_code{};
    }
    if (head_ec == asio::error::timed_out) {
        // The head did not arrive in time (a client holding it half sent).
        co_await answer_timeout();
        co_return head_ec;
    }
    if (!is_protocol_error(head_ec) || head_ec == http::error::partial_message) {
        co_await close(false);
        co_return head_ec;
    }
    // The request cannot be read: answer and close.
    Response answer = answer_to_unreadable_head(head_ec);
    co_await write_response(answer, WireContext{11, false, false, false});
    co_await close(true);
    if (answer.status == 413) {
        quelm_log::log(quelm_log::Level::debug, connection_target, "Request body too large from {}",
                       format_endpoint(peer_));
        co_return error_code{};
    }
    co_return head_ec;
}

IncomingRequest Connection::take_request(WireContext& asked) {
    RequestHead head = parser_->take_head();
    asked = WireContext{head.version(), head.method() == "HEAD", head.keep_alive(), head.wants_upgrade()};
    if (settings_->access_log) {
        access_started_ = std::chrono::steady_clock::now();
        access_method_.assign(head.method());
        access_target_.assign(head.target());
        note_forwarded_client(head);
    }
    body_error_.reset();
    continue_pending_ = head.expects_continue() && !parser_->is_done();
    return IncomingRequest{std::move(head),
                           parser_->is_done() ? BodyReader{} : BodyReader(shared_from_this(), generation())};
}

bool Connection::answer_despite_body_error(Response& response) {
    if (body_error_ == BodyError::io_error || body_error_ == BodyError::incomplete) {
        // The peer is gone or broke off mid-body: nobody to answer.
        if (response.on_upgrade) response.on_upgrade(Err{UpgradeError::write_failed});
        return false;
    }
    if (body_error_ == BodyError::too_large || body_error_ == BodyError::malformed) {
        // The client's fault, whatever the handler made of it: the framing
        // is lost, so the answer closes the connection.
        if (response.on_upgrade) response.on_upgrade(Err{UpgradeError::not_switched});
        response = body_error_ == BodyError::too_large ? payload_too_large_response()
                                                       : Response::full(400, {}, quelm_base::Bytes{});
    }
    return true;
}

WireContext Connection::answer_context(const WireContext& asked) const {
    WireContext context = asked;
    context.keep_alive = asked.keep_alive && settings_->keep_alive && !body_error_ && !watch_.draining();
    if (context.keep_alive && !parser_->is_done()) {
        // An unread body must be drained before the next request; a client
        // still waiting for 100 Continue may never send it.
        const auto remaining = parser_->content_length_remaining();
        if (continue_pending_ || (remaining && *remaining > max_unread_body_drain)) context.keep_alive = false;
    }
    return context;
}

void Connection::record_access(const WireContext& asked, std::uint16_t status) {
    AccessLog* const access_log = settings_->access_log.get();
    if (!access_log) return;
    access_log->record(AccessEntry{peer_, transport_.kind() == TransportKind::unix_socket, access_client_,
                                   access_method_, access_target_, asked.version, status, writer_.body_sent(),
                                   std::chrono::steady_clock::now() - access_started_});
}

asio::awaitable<error_code> Connection::end_after_answer(WriteResult written) {
    switch (written.next) {
        case AfterWrite::failed:
            co_await close(false);
            co_return std::move(written.error);
        case AfterWrite::close:
            if (!parser_->is_done()) {
                co_await close_after_early_answer();
            } else {
                co_await close(buffer_.size() > 0);
            }
            co_return error_code{};
        case AfterWrite::handed_over:
        case AfterWrite::keep_alive:
            break;
    }
    co_return error_code{};
}

asio::awaitable<bool> Connection::drain_unread_body() {
    const auto until = std::chrono::steady_clock::now() + early_answer_discard_time;
    if (co_await discard_body(max_unread_body_drain, until)) co_return true;
    if (!body_error_) (void)co_await discard_body(max_early_answer_discard - max_unread_body_drain, until);
    co_await close(!parser_->is_done() || buffer_.size() > 0);
    co_return false;
}

}  // namespace

std::string_view to_string(ConnectionError e) noexcept {
    switch (e) {
        case ConnectionError::response_body_failed: return "the response body broke off";
        case ConnectionError::response_write_failed: return "writing the response failed";
    }
    return "connection error";
}

boost::system::error_code make_error_code(ConnectionError e) noexcept {
    return quelm_base::make_enum_error_code<ConnectionError, connection_category_name>(e);
}

bool is_peer_disconnect(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    std::string out;
    if (address.is_v6()) {
        out += '[';
        out += address.to_string();
        out += ']';
    } else {
        out += address.to_string();
    }
    out += ':';
    out += std::to_string(endpoint.port());
    return out;
}

asio::awaitable<void> serve_connection(Transport transport, tcp::endpoint peer,
                                       std::shared_ptr<const ConnectionSettings> settings, ConnectionSlot slot) {
    auto connection = std::make_shared<Connection>(std::move(transport), peer, std::move(settings));
    error_code error;
    try {
        error = co_await connection->run();
    } catch (const std::exception& e) {
        quelm_log::log(quelm_log::Level::error, connection_target, "Connection failed for {}: {}",
                       format_endpoint(peer), e.what());
    }
    if (is_peer_disconnect(error)) {
        quelm_log::log(quelm_log::Level::trace, connection_target, "Connection closed by peer {}: {}",
                       format_endpoint(peer), error.message());
    } else if (error.category() == asio::error::get_ssl_category() || error == asio::ssl::error::stream_truncated) {
        // A client that speaks plain HTTP to the TLS port, or refuses the
        // certificate: its business, not the server's.
        quelm_log::log(quelm_log::Level::debug, connection_target, "TLS error for {}: {}", format_endpoint(peer),
                       error.message());
    } else if (error == asio::error::timed_out) {
        quelm_log::log(quelm_log::Level::debug, connection_target, "Connection timed out for {}",
                       format_endpoint(peer));
    } else if (error) {
        quelm_log::log(quelm_log::Level::warn, connection_target, "Connection error for {}: {}",
                       format_endpoint(peer), error.message());
    }
    slot.release();
}

}  // namespace quelm_core
