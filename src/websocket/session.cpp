#include "websocket/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "channel/websocket_messages.hpp"
#include "log/log.hpp"
#include "websocket/close_codes.hpp"
#include "websocket/handover_stream.hpp"

namespace quelm_websocket {

namespace {

namespace beast = boost::beast;
namespace ws = beast::websocket;
using quelm_channel::OutgoingKind;
using quelm_channel::WebSocketEvent;

constexpr std::string_view log_target = "_quelm_engine::handler";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// What Beast's accept reads in place of the request already answered: a
// well-formed opening handshake, so that it opens the stream whatever the
// real request carried (the engine answers keys Beast would refuse).
// The bytes that followed the real request come right after it.
constexpr std::string_view stand_in_request =
    "GET / HTTP/1.1\r\n"
    "Host: quelm\r\n"
    "Upgrade: websocket\r\n"
    "Connection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
    "Sec-WebSocket-Version: 13\r\n"
    "\r\n";

// Without deflate: no extension is ever negotiated.
using Stream = ws::stream<HandoverStream, false>;

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(quelm_core::UpgradedConnection& connection, SessionChannels channels)
        : executor_(channels.one_io_thread ? connection.transport.get_executor()
                                           : asio::any_io_executor(asio::make_strand(connection.transport.get_executor()))),
          stream_(std::move(connection.transport)),
          channels_(std::move(channels)),
          close_deadline_(executor_) {}

    // Opens the Beast stream on the socket as it is: nothing is written.
    quelm_base::Status<error_code> open(std::string_view leftover) {
        std::string handshake(stand_in_request);
        handshake.append(leftover);
        error_code ec;
        stream_.next_layer().swallow_writes(true);
        stream_.accept(asio::buffer(handshake), ec);
        stream_.next_layer().swallow_writes(false);
        if (ec) return quelm_base::Err{ec};
        stream_.read_message_max(max_message_size);
        // Each message goes out as one frame.
        stream_.auto_fragment(false);
        return quelm_base::Ok{};
    }

    void start() {
        asio::co_spawn(executor_, read_loop(shared_from_this()), asio::detached);
        asio::co_spawn(executor_, write_loop(shared_from_this()), asio::detached);
    }

private:
    static asio::awaitable<void> read_loop(std::shared_ptr<Session> self) { co_await self->read_messages(); }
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
                finish_reading(read_ending(ws::error::closed, stream_.reason().code, close_sent_).code);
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
                const ReadEnding ending = read_ending(ec, stream_.reason().code, close_sent_);
                if (ending.log_as_error) {
                    quelm_log::log(quelm_log::Level::error, log_target, "WebSocket read error: {}", ec.message());
                }
                finish_reading(ending.code);
                co_return;
            }
            deliver(WebSocketEvent{stream_.got_text() ? WebSocketEvent::Kind::text : WebSocketEvent::Kind::binary,
                                   std::move(data), 0});
        }
    }

    void finish_reading(std::uint16_t code) {
        reader_done_ = true;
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
        if (closing && stream_.is_open()) co_await close(*closing);
        writer_closed_ = true;
        // A reader parked on a full queue looks again: the connection may be
        // gone.
        channels_.incoming->interrupt();
    }

    asio::awaitable<void> close(const ws::close_reason& reason) {
        // A client that never answers our close does not keep the
        // connection.
        close_deadline_.expires_after(close_timeout);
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
    }

    // A strand, unless one thread runs the runtime: the reader and the
    // writer are then serialized already, and a strand would only add a
    // queue and a lock to every completion.
    asio::any_io_executor executor_;
    Stream stream_;
    SessionChannels channels_;
    asio::steady_timer close_deadline_;
    // Only touched on the strand.
    bool reader_done_ = false;
    bool writer_closed_ = false;
    bool close_sent_ = false;
};

}  // namespace

void start_session(quelm_core::UpgradedConnection connection, SessionChannels channels) {
    auto session = std::make_shared<Session>(connection, channels);
    if (auto opened = session->open(connection.leftover); !opened) {
        // Dropping the session closes the socket.
        abandon_session(channels, opened.error().message());
        return;
    }
    if (channels.registry) channels.registry->add(channels.outgoing);
    session->start();
}

void abandon_session(const SessionChannels& channels, std::string_view reason) {
    quelm_log::log(quelm_log::Level::error, log_target, "Upgrade failed: {}", reason);
    if (channels.incoming->end(1006) == quelm_channel::MessageQueue::Pushed::queued_wake) channels.wake_receiver();
    channels.outgoing->close_consumer();
}

}  // namespace quelm_websocket
