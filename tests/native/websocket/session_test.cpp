// Sessions over real loopback sockets: the test plays the HTTP side (it
// answers the handshake itself, then hands the socket over) and the
// application (it takes the incoming events and puts messages on the
// outgoing channel); a Beast client, or a raw socket, is the peer.
#include "websocket/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel/websocket_messages.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using quelm_channel::OutgoingKind;
using quelm_channel::WebSocketEvent;
using Kind = WebSocketEvent::Kind;
using Client = ws::stream<tcp::socket>;

// The fixture runs the server side on io_ with two threads and does the client's work
// synchronously on client_io_, which is never run. Test code and session handlers therefore touch
// the channels from different threads.
class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // work_ is built before SetUp runs and keeps io_.run() from returning while no handler is
        // pending.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        channels_.incoming = std::make_shared<quelm_channel::MessageQueue>(io_.get_executor());
        channels_.outgoing = std::make_shared<quelm_channel::ResponseChannel>(io_.get_executor());
        channels_.registry = registry_;
        // The session calls wake_receiver when it puts an event on the incoming queue, and
        // next_event waits on the counter this bumps.
        channels_.wake_receiver = [this] {
            std::lock_guard lock(mutex_);
            ++wakes_;
            woken_.notify_all();
        };
    }

    void TearDown() override {
        // Dropping the guard alone would leave open sessions' pending reads holding the threads,
        // so stop() is needed before the joins can return.
        work_.reset();
        // Whatever a test left open ends with the io_context.
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // The HTTP side's part: reads the request head and hands the socket,
    // with anything read past the head, to a session, which answers the
    // handshake itself.
    void serve_handshake(tcp::socket socket) {
        // read_until may read beyond the blank line, and those extra bytes are kept in data for
        // the session.
        asio::streambuf buffer;
        // head_size counts up to and including the "\r\n\r\n" terminator.
        const std::size_t head_size = asio::read_until(socket, buffer, "\r\n\r\n");
        std::string data(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        quelm_core::RequestHead head;
        // Subtracting 4 drops the terminator, so lines holds the request line and the header lines
        // with no trailing empty line.
        std::string_view lines = std::string_view(data).substr(0, head_size - 4);
        std::size_t end = lines.find("\r\n");
        const std::string_view request_line = lines.substr(0, end);
        // Only the method is taken from the request line, while the target is always "/" and the
        // version 1.1.
        head.set_request_line(request_line.substr(0, request_line.find(' ')), "/", 11);
        // The last header line has no "\r\n" after it, so find returns npos, that line is taken
        // whole, and the loop then ends.
        while (end != std::string_view::npos) {
            lines.remove_prefix(end + 2);
            end = lines.find("\r\n");
            const std::string_view line = lines.substr(0, end);
            const std::size_t colon = line.find(':');
            // The value starts two characters past the colon, which assumes exactly one space
            // after it, as both Beast's client and the raw requests here send.
            head.add_header(line.substr(0, colon), line.substr(colon + 2));
        }
        // data.substr(head_size) hands the session any frames that arrived with the request head,
        // which the early-frames test depends on.
        quelm_websocket::start_session(quelm_core::UpgradedConnection{std::move(socket), data.substr(head_size)},
                                       channels_, quelm_websocket::AcceptedHandshake{std::move(head), {}});
    }

    // A Beast client, connected and past its handshake.
    Client open_client() {
        // Port 0 lets the system pick a free loopback port, and the acceptor's endpoint tells the
        // client where to connect.
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        Client client(client_io_);
        // connect finishes once the system's listen queue takes the connection, so accept() can be
        // called afterwards on the same thread.
        client.next_layer().connect(acceptor.local_endpoint());
        // The client's handshake blocks until the session writes its 101 response, so it runs on
        // another thread while this one serves the request.
        auto handshake = std::async(std::launch::async, [&] { client.handshake("127.0.0.1", "/"); });
        serve_handshake(acceptor.accept());
        // get() waits for the handshake and rethrows its failure.
        handshake.get();
        return client;
    }

    // A raw socket that sends `request` (and whatever follows it) itself.
    tcp::socket open_raw(const std::string& request) {
        tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket raw(client_io_);
        raw.connect(acceptor.local_endpoint());
        // The request sits in the server's receive buffer until accept() and serve_handshake read
        // it.
        asio::write(raw, asio::buffer(request));
        serve_handshake(acceptor.accept());
        // The raw socket is returned with the 101 response still unread.
        return raw;
    }

    // The application's receive(): the next event, waiting for a wake-up
    // when there is none yet.
    WebSocketEvent next_event() {
        for (;;) {
            // The counter is read before trying the queue, so an event pushed between take() and
            // the wait still changes wakes_ and ends the wait at once.
            int seen;
            {
                std::lock_guard lock(mutex_);
                seen = wakes_;
            }
            if (auto event = channels_.incoming->take()) return *event;
            std::unique_lock lock(mutex_);
            // The predicate guards against spurious wakeups, and the 5-second limit keeps a stuck
            // session from hanging the test.
            if (!woken_.wait_for(lock, 5s, [&] { return wakes_ != seen; })) {
                ADD_FAILURE() << "no event came";
                // Returning a disconnect with code 0 lets callers carry on to their own
                // assertions, which then fail.
                return WebSocketEvent::disconnected(0);
            }
        }
    }

    void send(OutgoingKind kind, std::string payload) {
        (void)channels_.outgoing->push(quelm_channel::encode_outgoing(kind, payload));
    }
    void send_close(std::uint16_t code) {
        (void)channels_.outgoing->push(quelm_channel::encode_close(code));
        // finish_body ends the outgoing stream right after the close, so later pushes do not reach
        // the client.
        channels_.outgoing->finish_body();
    }

    static std::string read_text(Client& client) {
        beast::flat_buffer buffer;
        // One read returns one whole message, reassembled by Beast, whether it is text or binary.
        client.read(buffer);
        return beast::buffers_to_string(buffer.data());
    }

    // io_ must be declared before work_, whose initializer takes io_'s executor.
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{io_.get_executor()};
    std::vector<std::thread> threads_;
    asio::io_context client_io_;
    quelm_websocket::SessionChannels channels_;
    // SetUp copies this registry into channels_, so the test can later reach the session through
    // registry_.
    std::shared_ptr<quelm_websocket::SessionRegistry> registry_ = std::make_shared<quelm_websocket::SessionRegistry>();
    std::mutex mutex_;
    std::condition_variable woken_;
    int wakes_ = 0;
};

// The four messages are read back in order, which shows the session's reassembly and control-frame
// handling keep message order.
TEST_F(SessionTest, messages_both_ways_with_fragments_reassembled_and_pings_answered) {
    Client client = open_client();
    client.text(true);
    client.write(asio::buffer(std::string("hello")));
    client.binary(true);
    client.write(asio::buffer(std::string("\0\x01\x02", 3)));
    // One text message in three frames.
    client.text(true);
    // Two non-final frames and a final one form a single message that the application must see as
    // "fragmented".
    client.write_some(false, asio::buffer(std::string("frag")));
    client.write_some(false, asio::buffer(std::string("men")));
    client.write_some(true, asio::buffer(std::string("ted")));
    bool ponged = false;
    // The callback fires from inside a later client.read, which is where Beast processes control
    // frames.
    client.control_callback([&](ws::frame_type kind, beast::string_view) { ponged |= kind == ws::frame_type::pong; });
    client.ping({});
    // "after ping" follows the ping, so receiving it shows the ping did not disturb the message
    // stream.
    client.write(asio::buffer(std::string("after ping")));

    struct Expected {
        Kind kind;
        std::string data;
    };
    for (const Expected& expected : {Expected{Kind::text, "hello"}, Expected{Kind::binary, std::string("\0\x01\x02", 3)},
                                     Expected{Kind::text, "fragmented"}, Expected{Kind::text, "after ping"}}) {
        const WebSocketEvent event = next_event();
        EXPECT_EQ(event.kind, expected.kind);
        EXPECT_EQ(event.data, expected.data);
    }

    // These are sent only after "after ping" has arrived, so the session's pong already lies ahead
    // of "one" on the wire and ponged is set by the first read.
    send(OutgoingKind::text, "one");
    send(OutgoingKind::binary, "two");
    EXPECT_EQ(read_text(client), "one");
    EXPECT_TRUE(client.got_text());
    EXPECT_TRUE(ponged);
    EXPECT_EQ(read_text(client), "two");
    EXPECT_TRUE(client.got_binary());
}

TEST_F(SessionTest, the_client_closes_with_its_code_or_without_one) {
    struct Row {
        ws::close_reason reason;
        std::uint16_t event_code;
    };
    // A code out of range, or a reason that is not UTF-8, is refused with
    // the code the protocol asks for; the application hears that code.
    for (const Row& row : {Row{ws::close_reason(1001), 1001}, Row{ws::close_reason(4000), 4000},
                           Row{ws::close_reason(ws::close_code::none), 1000},
                           Row{ws::close_reason(static_cast<ws::close_code>(5000)), 1002},
                           Row{ws::close_reason(static_cast<ws::close_code>(65535)), 1002},
                           Row{ws::close_reason(ws::close_code::normal, "bad \xff reason"), 1007},
                           Row{ws::close_reason(ws::close_code::normal, "caf\xc3\xa9"), 1000}}) {
        SetUp();
        Client client = open_client();
        beast::error_code ec;
        client.close(row.reason, ec);
        // The client reads the session's echo of its close, which carries the event code, except
        // that a close without a code is echoed as 1000 (normal).
        EXPECT_EQ(client.reason().code, row.event_code == 1000 && row.reason.code == ws::close_code::none
                                            ? ws::close_code::normal
                                            : row.event_code);
        // The application hears the code the session sent back, not the out-of-range code or the
        // invalid reason the client offered.
        const WebSocketEvent event = next_event();
        EXPECT_EQ(event.kind, Kind::disconnect);
        EXPECT_EQ(event.code, row.event_code);
        // Nothing follows the disconnect but the disconnect itself.
        EXPECT_EQ(next_event().code, row.event_code);
    }
}

TEST_F(SessionTest, the_application_closes_with_its_code_and_hears_the_answer) {
    Client client = open_client();
    send(OutgoingKind::text, "before");
    send_close(4000);
    // This is pushed after finish_body, so the client's next read after "before" meets the close
    // frame instead of this text.
    send(OutgoingKind::text, "after the close");
    EXPECT_EQ(read_text(client), "before");
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.read(buffer, ec);
    EXPECT_EQ(ec, ws::error::closed);
    // The session sent the application's code 4000, and the event code 4000 is the client's answer
    // to it.
    EXPECT_EQ(client.reason().code, 4000);
    EXPECT_EQ(next_event().code, 4000);
}

TEST_F(SessionTest, an_application_that_lets_go_gets_a_normal_close_sent) {
    Client client = open_client();
    // Letting go of the outgoing channel without a close frame makes the session send a close
    // itself, with code 1000.
    channels_.outgoing->close_producer();
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.read(buffer, ec);
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(client.reason().code, ws::close_code::normal);
}

TEST_F(SessionTest, a_vanished_client_is_an_abnormal_closure) {
    Client client = open_client();
    // Closing the TCP socket sends no close frame, which the session reports as 1006.
    client.next_layer().close();
    const WebSocketEvent event = next_event();
    EXPECT_EQ(event.kind, Kind::disconnect);
    EXPECT_EQ(event.code, 1006);
    // The writer ends too: later messages are dropped, not queued. It ends
    // on its own after the reader's report, so give it a bounded moment.
    using quelm_channel::ResponseChannel;
    auto push = [&] { return channels_.outgoing->push(quelm_channel::encode_outgoing(OutgoingKind::text, "x")).result; };
    ResponseChannel::PushResult result = push();
    // This polls every 10 ms for up to about five seconds until pushes report the channel closed.
    for (int i = 0; i < 500 && result != ResponseChannel::PushResult::closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = push();
    }
    EXPECT_EQ(result, ResponseChannel::PushResult::closed);
}

TEST_F(SessionTest, an_oversized_message_closes_with_1009) {
    // The limit is set before open_client, since the session reads its options when it starts.
    channels_.options.max_message_size = 1000;
    Client client = open_client();
    client.binary(true);
    beast::error_code ec;
    // The write may fail once the session closes, and ec simply absorbs that.
    client.write(asio::buffer(std::string(channels_.options.max_message_size + 1, 'x')), ec);
    beast::flat_buffer buffer;
    client.read(buffer, ec);
    EXPECT_EQ(ec, ws::error::closed);
    // A message one byte over the limit makes the session close with 1009 (too_big) and report the
    // same code to the application.
    EXPECT_EQ(client.reason().code, ws::close_code::too_big);
    EXPECT_EQ(next_event().code, 1009);
}

TEST_F(SessionTest, frames_sent_right_behind_the_request_are_not_lost) {
    // A masked text frame "early" in the same write as the request.
    std::string request =
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    const std::string payload = "early";
    const unsigned char mask[4] = {1, 2, 3, 4};
    // 0x81 marks a final text frame, and the next byte sets the mask bit with a length of 5.
    request += static_cast<char>(0x81);
    request += static_cast<char>(0x80 | payload.size());
    request.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) request += static_cast<char>(payload[i] ^ mask[i % 4]);
    // Request and frame go out in one write, so the frame reaches the server together with the
    // head, and only the handover of the extra bytes in serve_handshake lets the session see it.
    tcp::socket raw = open_raw(request);
    const WebSocketEvent event = next_event();
    EXPECT_EQ(event.kind, Kind::text);
    EXPECT_EQ(event.data, "early");
}

TEST_F(SessionTest, a_draining_server_closes_open_sessions_as_going_away) {
    Client client = open_client();
    // close_all makes each registered session close with the given code, and going_away is 1001.
    registry_->close_all(quelm_websocket::going_away);
    beast::flat_buffer buffer;
    beast::error_code ec;
    client.read(buffer, ec);
    EXPECT_EQ(ec, ws::error::closed);
    EXPECT_EQ(client.reason().code, 1001);
    EXPECT_EQ(next_event().code, 1001);
}

TEST_F(SessionTest, a_peer_that_leaves_pings_unanswered_is_closed_with_1011) {
    channels_.options.ping_interval = 50ms;
    // The session pings every 50 ms and gives up on a ping with no answer after 100 ms.
    channels_.options.ping_timeout = 100ms;
    // The raw peer never reads, so it never answers a ping.
    tcp::socket raw = open_raw(
        "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    const WebSocketEvent event = next_event();
    EXPECT_EQ(event.kind, Kind::disconnect);
    // The session closes for the missed pong, but the peer never answers that close, so the
    // application hears 1006.
    EXPECT_EQ(event.code, 1006);
    // What reached the peer: the 101, a ping, then the close with 1011.
    std::string received;
    beast::error_code ec;
    char chunk[512];
    while (!ec) received.append(chunk, raw.read_some(asio::buffer(chunk), ec));
    ASSERT_NE(received.find("\r\n\r\n"), std::string::npos);
    // The frames start right after the 101's blank line.
    const std::string frames = received.substr(received.find("\r\n\r\n") + 4);
    // These checks use byte patterns of the frames, so any change to the ping's payload or to the
    // close's code or reason changes them.
    EXPECT_EQ(frames.substr(0, 2), std::string("\x89\x00", 2));
    EXPECT_NE(frames.find(std::string("\x88\x02\x03\xf3", 4)), std::string::npos);
}

TEST_F(SessionTest, a_peer_that_answers_pings_stays_and_compression_is_negotiated_when_offered) {
    // With a 5 ms interval, pings come many times while one message is read, and the 500 ms
    // timeout leaves room for the client to answer between reads.
    channels_.options.ping_interval = 5ms;
    channels_.options.ping_timeout = 500ms;
    channels_.options.per_message_deflate = true;
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    Client client(client_io_);
    ws::permessage_deflate offer;
    // The client offers permessage-deflate, and the server enables it only because
    // per_message_deflate is set.
    offer.client_enable = true;
    client.set_option(offer);
    client.next_layer().connect(acceptor.local_endpoint());
    ws::response_type response;
    auto handshake = std::async(std::launch::async, [&] { client.handshake(response, "127.0.0.1", "/"); });
    serve_handshake(acceptor.accept());
    handshake.get();
    // The 101 response must accept the offered extension.
    EXPECT_NE(response[beast::http::field::sec_websocket_extensions].find("permessage-deflate"), beast::string_view::npos);
    int pings = 0;
    client.control_callback([&](ws::frame_type kind, beast::string_view) { pings += kind == ws::frame_type::ping; });
    const std::string big(256 * 1024, 'q');
    // Reading answers the pings; the session outlives many of them.
    for (int i = 0; i < 1000 && pings < 5; ++i) {
        send(OutgoingKind::text, big);
        ASSERT_EQ(read_text(client), big);
    }
    send(OutgoingKind::text, "still here");
    EXPECT_EQ(read_text(client), "still here");
    EXPECT_GE(pings, 5);
    client.text(true);
    // The client sends compressed too, and the event must carry the 256 KiB inflated back in full.
    client.write(asio::buffer(big));
    const WebSocketEvent event = next_event();
    EXPECT_EQ(event.kind, Kind::text);
    EXPECT_EQ(event.data, big);
}

}  // namespace
