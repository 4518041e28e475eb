/*
 * Checks a MessageQueue that carries WebSocketEvents from a producer to one consumer on an asio
 * executor, and the chunk encoding of outgoing messages. push reports whether an event was queued,
 * queued with a request to wake the consumer, or dropped. take hands out the next event or
 * nothing, and a take that finds nothing marks the consumer waiting. end queues a final disconnect
 * that closes the stream to later pushes. has_room applies the count and byte bounds given at
 * construction, and wait_for_room parks a producer until a take or close_consumer frees it.
 */
#include "channel/message_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "channel/websocket_messages.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quelm_channel::MessageQueue;
using quelm_channel::WebSocketEvent;
using Pushed = MessageQueue::Pushed;
using Kind = WebSocketEvent::Kind;

// Builds a text event with code 0; the third field is the code that disconnect events carry, as
// the end test checks.
WebSocketEvent text(std::string data) { return {Kind::text, std::move(data), 0}; }

TEST(message_queue_test, events_in_order_and_the_waiting_consumer_is_woken_once) {
    asio::io_context io;
    MessageQueue queue(io.get_executor());
    // Pushed while no consumer has found the queue empty, the event is queued without asking for a
    // wake-up.
    EXPECT_EQ(queue.push(WebSocketEvent::connected()), Pushed::queued);
    EXPECT_EQ(queue.take()->kind, Kind::connect);
    // Nothing there: the consumer is marked waiting, and only the first
    // push after that asks for a wake-up.
    EXPECT_FALSE(queue.take());
    // Only this push gets queued_wake: the empty take above marked the consumer waiting, and this
    // push uses up that mark, so "b" gets plain queued.
    EXPECT_EQ(queue.push(text("a")), Pushed::queued_wake);
    EXPECT_EQ(queue.push(text("b")), Pushed::queued);
    EXPECT_EQ(queue.take()->data, "a");
    EXPECT_EQ(queue.take()->data, "b");
    EXPECT_FALSE(queue.take());
}

TEST(message_queue_test, the_disconnect_ends_the_stream_and_is_handed_out_again) {
    asio::io_context io;
    MessageQueue queue(io.get_executor());
    (void)queue.push(text("last"));
    // end takes the close code and queues the disconnect behind "last"; from then on pushes are
    // dropped.
    EXPECT_EQ(queue.end(1006), Pushed::queued);
    EXPECT_EQ(queue.push(text("late")), Pushed::dropped);
    EXPECT_EQ(queue.take()->data, "last");
    // Once the disconnect is reached, every further take returns it again with the same code, so a
    // consumer that keeps polling never sees an empty result.
    for (int i = 0; i < 3; ++i) {
        auto event = queue.take();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->kind, Kind::disconnect);
        EXPECT_EQ(event->code, 1006);
    }
}

TEST(message_queue_test, room_is_bounded_by_count_and_bytes_but_an_empty_queue_takes_anything) {
    struct Row {
        std::size_t capacity;
        std::size_t byte_limit;
        std::vector<std::size_t> sizes;  // pushed in order
        bool room_after;
    };
    // Capacity 2 is reached by the second event; 60 plus 50 bytes passes the 100-byte limit; a
    // lone 500-byte event is accepted yet leaves no room; 99 bytes stays under 100.
    for (const Row& row : {Row{2, 100, {1}, true}, Row{2, 100, {1, 1}, false}, Row{8, 100, {60, 50}, false},
                           Row{8, 100, {500}, false}, Row{8, 100, {99}, true}}) {
        asio::io_context io;
        MessageQueue queue(io.get_executor(), row.capacity, row.byte_limit);
        for (std::size_t size : row.sizes) (void)queue.push(text(std::string(size, 'x')));
        EXPECT_EQ(queue.has_room(), row.room_after) << row.sizes.size() << " events";
    }
    // A message larger than the byte bound still goes through alone...
    asio::io_context io;
    MessageQueue queue(io.get_executor(), 8, 100);
    (void)queue.push(text(std::string(500, 'x')));
    (void)queue.push(text("y"));
    EXPECT_FALSE(queue.has_room());
    // ...and room comes back as the consumer takes.
    (void)queue.take();
    // Taking the 500-byte event leaves only the one-byte "y", well inside both bounds.
    EXPECT_TRUE(queue.has_room());
}

// The producer parked on a full queue resumes when the consumer takes, and
// when the consumer goes away (events are then dropped).
TEST(message_queue_test, a_parked_producer_resumes_on_take_and_on_consumer_close) {
    for (const bool close_instead : {false, true}) {
        asio::io_context io;
        // Capacity 1, so the single "full" event leaves no room and wait_for_room has to park.
        MessageQueue queue(io.get_executor(), 1, 100);
        (void)queue.push(text("full"));
        ASSERT_FALSE(queue.has_room());
        auto resumed = asio::co_spawn(io, queue.wait_for_room(), asio::use_future);
        // io.run on its own thread drives the parked coroutine, while the main thread acts as the
        // consumer from outside the executor.
        std::thread runner([&] { io.run(); });
        // The timeout shows the producer is still parked before the consumer does anything.
        EXPECT_EQ(resumed.wait_for(50ms), std::future_status::timeout);
        if (close_instead) {
            queue.close_consumer();
        } else {
            (void)queue.take();
        }
        EXPECT_EQ(resumed.wait_for(5s), std::future_status::ready);
        // The join relies on io.run returning once the resumed coroutine completes and nothing
        // else is pending.
        runner.join();
        EXPECT_TRUE(queue.has_room());
        if (close_instead) {
            // With the consumer gone, pushes are dropped rather than queued, so a producer never
            // parks again.
            EXPECT_EQ(queue.push(text("after")), Pushed::dropped);
        }
    }
}

// Each repetition appends one two-byte UTF-8 character, so n characters take 2n bytes.
std::string e_acute_times(int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "\xc3\xa9";
    return text;
}

TEST(websocket_messages_test, outgoing_messages_survive_the_chunk_encoding) {
    using quelm_channel::OutgoingKind;
    struct Row {
        quelm_base::Bytes chunk;
        OutgoingKind kind;
        std::string payload;
        std::uint16_t code;
    };
    Row rows[] = {
        {quelm_channel::encode_outgoing(OutgoingKind::text, "hello"), OutgoingKind::text, "hello", 0},
        {quelm_channel::encode_outgoing(OutgoingKind::binary, std::string("\0\xff", 2)), OutgoingKind::binary,
         std::string("\0\xff", 2), 0},
        {quelm_channel::encode_outgoing(OutgoingKind::text, ""), OutgoingKind::text, "", 0},
        {quelm_channel::encode_close(4000), OutgoingKind::close, "", 4000},
        {quelm_channel::encode_close(65535), OutgoingKind::close, "", 65535},
        {quelm_channel::encode_close(4002, "gone fishing"), OutgoingKind::close, "gone fishing", 4002},
        // Cut to what a close frame holds, and not inside a character: 61
        // two-byte characters fit in 123 bytes, the 62nd does not.
        {quelm_channel::encode_close(1000, e_acute_times(70)), OutgoingKind::close, e_acute_times(61), 1000},
        {quelm_channel::encode_close(1000, std::string(200, 'r')), OutgoingKind::close, std::string(123, 'r'), 1000},
    };
    for (const Row& row : rows) {
        // Every encoded chunk must decode back to the kind, payload and close code it was built
        // from.
        auto message = quelm_channel::decode_outgoing(row.chunk.view());
        ASSERT_TRUE(message);
        EXPECT_EQ(message->kind, row.kind);
        EXPECT_EQ(message->payload, row.payload);
        EXPECT_EQ(message->code, row.code);
    }
    // Empty, one-byte and malformed chunks decode to nothing rather than to a message.
    EXPECT_FALSE(quelm_channel::decode_outgoing(""));
    EXPECT_FALSE(quelm_channel::decode_outgoing("x"));
    EXPECT_FALSE(quelm_channel::decode_outgoing("c\x03"));
}

}  // namespace
