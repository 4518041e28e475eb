#include "websocket/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/ascii.hpp"
#include "channel/websocket_messages.hpp"
#include "log/log.hpp"
#include "websocket/close_codes.hpp"
#include "websocket/handover_stream.hpp"
#include "websocket/opening_handshake.hpp"

namespace quelm_websocket {

namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using quelm_channel::OutgoingKind;
using quelm_channel::WebSocketEvent;

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Compression is offered by option; the stream type carries its support.
using Stream = ws::stream<HandoverStream, true>;

// Beast's own default of 8 buys little over zlib's usual 6 and costs
// noticeably more time per message.
constexpr int deflate_level = 6;
// A ping left unanswered fails the connection; the close we send then
// waits only this long, the peer being most likely gone.
constexpr std::chrono::seconds failed_close_timeout{1};
constexpr std::uint16_t internal_error = 1011;
constexpr std::string_view server_name = "quelm";
constexpr std::string_view protocol_field = "sec-websocket-protocol";

// The request Beast's accept answers: the fields of the client's request
// that the handshake reads. Connection and Upgrade were checked as lists
// that may span several fields; Beast reads one of each.
ws::request_type beast_request(const quelm_core::RequestHead& head) {
    namespace http = beast::http;
    ws::request_type request;
    request.method(http::verb::get);
    request.target(head.target());
    request.version(11);
    for (const quelm_core::HeaderView field : head) {
        const http::field name = http::string_to_field(field.name);
        if (name == http::field::host || name == http::field::sec_websocket_key ||
            name == http::field::sec_websocket_version || name == http::field::sec_websocket_extensions) {
            request.insert(name, quelm_base::trim_blanks(field.value));
        }
    }
    request.set(http::field::connection, "upgrade");
    request.set(http::field::upgrade, "websocket");
    return request;
}

std::vector<std::string> offered_names(const quelm_core::RequestHead& head) {
    const std::vector<std::string_view> names = offered_subprotocols(head);
    return {names.begin(), names.end()};
}

// Adds what the application's accept asked for to the 101. A browser fails
// the connection when the answer names a subprotocol it did not offer, so
// such a choice is left out.
ws::stream_base::decorator accept_decorator(const quelm_core::RequestHead& request,
                                            std::vector<quelm_http::Header> accept_headers) {
    return ws::stream_base::decorator(
        [offered = offered_names(request), headers = std::move(accept_headers)](ws::response_type& response) {
            bool chose_protocol = false;
            for (const auto& [name, value] : headers) {
                if (quelm_base::iequals(name, protocol_field)) {
                    if (chose_protocol || std::find(offered.begin(), offered.end(), value) == offered.end()) continue;
                    chose_protocol = true;
                }
                response.insert(name, value);
            }
            if (response.find(beast::http::field::server) == response.end()) {
                response.set(beast::http::field::server, server_name);
            }
        });
}

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(quelm_core::UpgradedConnection& connection, SessionChannels channels)
        : executor_(channels.one_io_thread ? connection.transport.get_executor()
                                           : asio::any_io_executor(asio::make_strand(connection.transport.get_executor()))),
          stream_(std::move(connection.transport), std::move(connection.leftover)),
          channels_(std::move(channels)),
          close_deadline_(executor_),
          ping_timer_(executor_) {
        const SessionOptions& options = channels_.options;
        stream_.read_message_max(options.max_message_size);
        // Each message goes out as one frame.
        stream_.auto_fragment(false);
        ws::permessage_deflate deflate;
        deflate.server_enable = options.per_message_deflate;
        deflate.compLevel = deflate_level;
        stream_.set_option(deflate);
    }

    void start(AcceptedHandshake handshake) {
        asio::co_spawn(executor_, accept_loop(shared_from_this(), std::move(handshake)), asio::detached);
    }

private:
    static asio::awaitable<void> accept_loop(std::shared_ptr<Session> self, AcceptedHandshake handshake) {
        co_await self->accept(std::move(handshake));
    }
    static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) { co_await self->read_messages(); }
    static asio::awaitable<void> ping_loop(std::shared_ptr<Session> self) { co_await self->keep_alive(); }

    // Answers the handshake, then runs the connection's two directions.
    asio::awaitable<void> accept(AcceptedHandshake handshake) {
        stream_.set_option(accept_decorator(handshake.request, std::move(handshake.accept_headers)));
        auto [ec] = co_await stream_.async_accept(beast_request(handshake.request), use_tuple);
        // Only the 101 needed the decorator and the request.
        stream_.set_option(ws::stream_base::decorator([](ws::response_type&) {}));
        handshake = {};
        if (ec) {
            abandon_session(channels_, ec.message());
            co_return;
        }
        stream_.control_callback([this](ws::frame_type kind, beast::string_view) {
            if (kind != ws::frame_type::pong) return;
            pong_seen_ = true;
            if (awaiting_pong_) ping_timer_.cancel();
        });
        if (channels_.registry) channels_.registry->add(channels_.outgoing);
        auto self = shared_from_this();
        asio::co_spawn(executor_, read_loop(self), asio::detached);
        asio::co_spawn(executor_, write_loop(self), asio::detached);
        if (channels_.options.ping_interval) asio::co_spawn(executor_, ping_loop(self), asio::detached);
    }

    // A ping every interval; one left unanswered for the timeout fails the
    // connection with 1011, so that a peer gone without a word (a cable
    // pulled, a NAT entry expired) is noticed.
    asio::awaitable<void> keep_alive() {
        const SessionOptions& options = channels_.options;
        auto next_ping = std::chrono::steady_clock::now() + *options.ping_interval;
        for (;;) {
            ping_timer_.expires_at(next_ping);
            (void)co_await ping_timer_.async_wait(use_tuple);
            if (ended()) co_return;
            pong_seen_ = false;
            if (auto [ec] = co_await stream_.async_ping({}, use_tuple); ec) co_return;
            const auto sent = std::chrono::steady_clock::now();
            next_ping = sent + *options.ping_interval;
            if (!options.ping_timeout) continue;
            // Cut short by the pong.
            awaiting_pong_ = true;
            ping_timer_.expires_at(sent + *options.ping_timeout);
            (void)co_await ping_timer_.async_wait(use_tuple);
            awaiting_pong_ = false;
            if (ended()) co_return;
            if (!pong_seen_) {
                quelm_log::log(quelm_log::Level::debug, log_target, "WebSocket ping unanswered: closing");
                co_await close(ws::close_reason(static_cast<ws::close_code>(internal_error)), failed_close_timeout);
                co_return;
            }
        }
    }

    bool ended() const noexcept { return reader_done_ || writer_closed_ || close_sent_; }
    static asio::awaitable<void> write_loop(std::shared_ptr<Session> self) { co_await self->write_messages(); }

    void deliver(WebSocketEvent event) {
        if (channels_.incoming->push(std::move(event)) == quelm_channel::MessageQueue::Pushed::queued_wake) {
            channels_.wake_receiver();
        }
    }

    asio::awaitable<void> read_messages() {
        quelm_channel::MessageQueue& incoming = *channels_.incoming;
        for (;;) {
            // A full queue: stop reading, so that TCP holds the client back.
            while (!incoming.has_room() && !writer_closed_) co_await incoming.wait_for_room();
            if (writer_closed_ && !stream_.is_open()) {
                finish_reading(read_ending(ws::error::closed, stream_.reason().code).code);
                co_return;
            }
            std::string data;
            auto buffer = asio::dynamic_buffer(data);
            // A one-byte read waits for the message to start: an idle
            // connection then holds no buffer for a message that may never
            // come (Beast would size one ahead of the data).
            auto [ec, size] = co_await stream_.async_read_some(buffer, 1, use_tuple);
            if (!ec && !stream_.is_message_done()) std::tie(ec, size) = co_await stream_.async_read(buffer, use_tuple);
            (void)size;
            if (ec) {
                const ReadEnding ending = read_ending(ec, stream_.reason().code);
                if (ending.log_as_error) {
                    quelm_log::log(quelm_log::Level::error, log_target, "WebSocket read error: {}", ec.message());
                }
                // The client's faulty close was answered with the code
                // the protocol asks for; the application hears that code.
                const std::uint16_t overruled = stream_.next_layer().overruled_close_code();
                finish_reading(overruled != 0 ? overruled : ending.code);
                co_return;
            }
            deliver(WebSocketEvent{stream_.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary,
                                   std::move(data), 0});
        }
    }

    void finish_reading(std::uint16_t code) {
        reader_done_ = true;
        ping_timer_.cancel();
        deliver(WebSocketEvent::disconnected(code));
        // The writer, waiting for the application's next message, learns
        // that nothing more will be written; later messages are dropped.
        channels_.outgoing->close_consumer();
    }

    asio::awaitable<void> write_messages() {
        quelm_channel::ResponseChannel& outgoing = *channels_.outgoing;
        std::optional<ws::close_reason> closing;
        for (;;) {
            // Taken without a coroutine of its own per message: the writer
            // waits only when nothing is queued.
            std::optional<quelm_base::Bytes> chunk;
            while (!outgoing.try_next_chunk(chunk)) co_await outgoing.wait_for_producer();
            if (!chunk) {
                // The application let go of its send without closing: the
                // connection ends normally, unless it already has.
                if (!reader_done_) closing = ws::close_reason(ws::close_code::normal);
                break;
            }
            const std::optional<quelm_channel::OutgoingMessage> message = quelm_channel::decode_outgoing(chunk->view());
            if (!message) continue;
            if (message->kind == OutgoingKind::close) {
                closing = ws::close_reason(static_cast<ws::close_code>(message->code), message->payload);
                break;
            }
            stream_.text(message->kind == OutgoingKind::text);
            auto [ec, size] = co_await stream_.async_write(asio::buffer(message->payload), use_tuple);
            (void)size;
            if (ec) break;
        }
        if (closing && stream_.is_open() && !close_sent_) co_await close(*closing);
        writer_closed_ = true;
        ping_timer_.cancel();
        // A reader parked on a full queue looks again: the connection may be
        // gone.
        channels_.incoming->interrupt();
    }

    asio::awaitable<void> close(const ws::close_reason& reason, std::chrono::steady_clock::duration wait = close_timeout) {
        // A client that never answers our close does not keep the
        // connection.
        close_deadline_.expires_after(wait);
        close_deadline_.async_wait([weak = weak_from_this()](error_code ec) {
            if (ec) return;
            if (auto self = weak.lock()) {
                error_code ignored;
                self->stream_.next_layer().next_layer().close();
            }
        });
        close_sent_ = true;
        auto [ec] = co_await stream_.async_close(reason, use_tuple);
        (void)ec;
        close_deadline_.cancel();
        ping_timer_.cancel();
    }

    // A strand, unless one thread runs the runtime: the reader and the
    // writer are then serialized already, and a strand would only add a
    // queue and a lock to every completion.
    asio::any_io_executor executor_;
    Stream stream_;
    SessionChannels channels_;
    asio::steady_timer close_deadline_;
    asio::steady_timer ping_timer_;
    // Only touched on the strand.
    bool reader_done_ = false;
    bool writer_closed_ = false;
    bool close_sent_ = false;
    bool pong_seen_ = false;
    bool awaiting_pong_ = false;
};

}  // namespace

void start_session(quelm_core::UpgradedConnection connection, SessionChannels channels, AcceptedHandshake handshake) {
    std::make_shared<Session>(connection, std::move(channels))->start(std::move(handshake));
}

void abandon_session(const SessionChannels& channels, std::string_view reason) {
    quelm_log::log(quelm_log::Level::error, log_target, "Upgrade failed: {}", reason);
    if (channels.incoming->end(1006) == quelm_channel::MessageQueue::Pushed::queued_wake) channels.wake_receiver();
    channels.outgoing->close_consumer();
}

}  // namespace quelm_websocket
