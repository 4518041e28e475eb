#include "channel/response_channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using quelm_channel::ResponseChannel;
using quelm_channel::ResponseStart;
using PushResult = ResponseChannel::PushResult;

// Runs one coroutine to completion on a private io_context thread.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    auto future = asio::co_spawn(io, std::move(task), asio::use_future);
    std::thread runner([&] { io.run(); });
    T value = future.get();
    runner.join();
    io.restart();
    return value;
}

asio::awaitable<std::vector<std::string>> read_body(ResponseChannel& channel) {
    std::vector<std::string> chunks;
    while (auto chunk = co_await channel.next_chunk()) chunks.emplace_back(chunk->view());
    co_return chunks;
}

ResponseChannel::PushResult push(ResponseChannel& channel, std::string text) {
    return channel.push(quelm_base::Bytes(std::move(text))).result;
}

// Pops what is ready without waiting; "<end>" for the end of the body.
std::vector<std::string> take_ready(ResponseChannel& channel) {
    std::vector<std::string> taken;
    std::optional<quelm_base::Bytes> chunk;
    while (channel.try_next_chunk(chunk)) {
        if (!chunk) {
            taken.emplace_back("<end>");
            break;
        }
        taken.emplace_back(chunk->view());
    }
    return taken;
}

TEST(response_channel_test, start_then_every_chunk_before_the_end) {
    asio::io_context io;
    auto channel = std::make_shared<ResponseChannel>(io.get_executor());
    std::thread producer([&] {
        EXPECT_TRUE(channel->send_start({201, {{"x-a", "1"}}}));
        EXPECT_FALSE(channel->send_start({500, {}}));  // the first start wins
        for (const char* text : {"a", "bb", "ccc"}) EXPECT_EQ(push(*channel, text), PushResult::queued);
        channel->finish_body();
        EXPECT_EQ(push(*channel, "late"), PushResult::closed);
    });
    auto start = run(io, channel->wait_start(5s));
    ASSERT_TRUE(start);
    EXPECT_EQ(start->status, 201);
    producer.join();
    EXPECT_EQ(run(io, read_body(*channel)), (std::vector<std::string>{"a", "bb", "ccc"}));
    EXPECT_FALSE(channel->body_aborted());
}

TEST(response_channel_test, missing_start_ends_the_wait) {
    struct Case {
        const char* what;
        bool close_producer;
        std::chrono::milliseconds timeout;
    };
    for (const Case& c : {Case{"producer released", true, 5000ms}, Case{"timeout", false, 50ms}}) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto channel = std::make_shared<ResponseChannel>(io.get_executor());
        if (c.close_producer) channel->close_producer();
        EXPECT_FALSE(run(io, channel->wait_start(c.timeout)).has_value());
        if (c.close_producer) {
            EXPECT_TRUE(run(io, read_body(*channel)).empty());
        }
    }
}

// The queue takes chunks while they fit in the byte (and chunk) bound, and
// always one chunk when it is empty, however large; the rest is held.
TEST(response_channel_test, queue_is_bounded_in_bytes_and_always_takes_one_chunk) {
    struct Case {
        const char* what;
        std::size_t capacity;
        std::size_t byte_limit;
        std::vector<std::size_t> sizes;
        std::vector<PushResult> expected;
    };
    const PushResult q = PushResult::queued, h = PushResult::held;
    const Case cases[] = {
        {"fills to the byte bound", 1024, 10, {4, 4, 2, 1}, {q, q, q, h}},
        {"one chunk over the bound passes alone", 1024, 10, {50, 1}, {q, h}},
        {"a chunk that does not fit is held", 1024, 10, {6, 5}, {q, h}},
        {"nothing passes a held chunk", 1024, 10, {6, 5, 1}, {q, h, h}},
        {"the chunk bound still holds", 2, 1000, {1, 1, 1}, {q, q, h}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ResponseChannel channel(io.get_executor(), c.capacity, c.byte_limit);
        std::vector<PushResult> got;
        for (std::size_t size : c.sizes) got.push_back(push(channel, std::string(size, 'x')));
        EXPECT_EQ(got, c.expected);
    }
}

// A consumer that holds the response back (it feeds the request body
// first) cannot read yet: until it asks for a chunk, only the chunk count
// bounds the queue; from then on the byte bound holds again.
TEST(response_channel_test, held_back_response_is_bounded_by_count_until_read) {
    asio::io_context io;
    ResponseChannel channel(io.get_executor(), 4, 2);
    channel.set_producer_listener([] {});
    std::vector<PushResult> got;
    for (const char* text : {"aaa", "bbb", "ccc", "ddd", "e"}) got.push_back(push(channel, text));
    const PushResult q = PushResult::queued, h = PushResult::held;
    EXPECT_EQ(got, (std::vector<PushResult>{q, q, q, q, h}));
    // Read: "e" waits for room by bytes now, so for an empty queue.
    std::optional<quelm_base::Bytes> chunk;
    ASSERT_TRUE(channel.try_next_chunk(chunk));
    EXPECT_EQ(chunk->view(), "aaa");
    EXPECT_TRUE(channel.producer_waits_for_consumer());
    EXPECT_EQ(take_ready(channel), (std::vector<std::string>{"bbb", "ccc", "ddd", "e"}));
    EXPECT_EQ(push(channel, "f"), PushResult::queued);
    EXPECT_EQ(push(channel, "gg"), PushResult::held);
}

// Held chunks enter the queue in order as the consumer makes room, each
// release reported with the count of tickets released so far; the end
// comes after all of them.
TEST(response_channel_test, held_chunks_are_released_in_order_as_the_consumer_reads) {
    asio::io_context io;
    ResponseChannel channel(io.get_executor(), 1024, 4);
    std::vector<std::uint64_t> releases;
    channel.on_release([&](std::uint64_t released) { releases.push_back(released); });
    EXPECT_EQ(channel.push(quelm_base::Bytes(std::string("aaa"))).result, PushResult::queued);
    const auto b = channel.push(quelm_base::Bytes(std::string("bb")));
    const auto c = channel.push(quelm_base::Bytes(std::string("cc")));
    const auto d = channel.push(quelm_base::Bytes(std::string("dddddd")));
    ASSERT_EQ(b.result, PushResult::held);
    ASSERT_EQ(c.result, PushResult::held);
    ASSERT_EQ(d.result, PushResult::held);
    EXPECT_EQ(b.ticket, 0u);
    EXPECT_EQ(c.ticket, 1u);
    EXPECT_EQ(d.ticket, 2u);
    channel.finish_body();
    std::optional<quelm_base::Bytes> chunk;
    ASSERT_TRUE(channel.try_next_chunk(chunk));
    EXPECT_EQ(chunk->view(), "aaa");
    EXPECT_EQ(releases, (std::vector<std::uint64_t>{2}));  // "bb" and "cc" fit together
    ASSERT_TRUE(channel.try_next_chunk(chunk));
    EXPECT_EQ(chunk->view(), "bb");
    EXPECT_EQ(releases.size(), 1u);  // "dddddd" waits for an empty queue
    EXPECT_EQ(take_ready(channel), (std::vector<std::string>{"cc", "dddddd", "<end>"}));
    EXPECT_EQ(releases, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_FALSE(channel.body_aborted());
}

// A producer sets its listener only once it holds a chunk: what was
// released before is in the count returned, and only the first listener
// is kept.
TEST(response_channel_test, late_listener_learns_what_was_released_before) {
    asio::io_context io;
    ResponseChannel channel(io.get_executor(), 1);
    EXPECT_EQ(push(channel, "a"), PushResult::queued);
    EXPECT_EQ(push(channel, "b"), PushResult::held);
    EXPECT_EQ(take_ready(channel), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(push(channel, "c"), PushResult::queued);
    EXPECT_EQ(push(channel, "d"), PushResult::held);
    std::vector<std::uint64_t> first, second;
    EXPECT_EQ(channel.on_release([&](std::uint64_t released) { first.push_back(released); }), 1u);
    EXPECT_EQ(channel.on_release([&](std::uint64_t released) { second.push_back(released); }), 1u);
    EXPECT_EQ(take_ready(channel), (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(first, (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(second.empty());
}

// The consumer going away drops what is buffered and held, releases every
// held chunk at once and runs the finish listener once.
TEST(response_channel_test, consumer_gone_releases_held_chunks_and_notifies_once) {
    asio::io_context io;
    ResponseChannel channel(io.get_executor(), 1);
    std::vector<std::uint64_t> releases;
    channel.on_release([&](std::uint64_t released) { releases.push_back(released); });
    EXPECT_EQ(push(channel, "a"), PushResult::queued);
    EXPECT_EQ(push(channel, "b"), PushResult::held);
    EXPECT_EQ(push(channel, "c"), PushResult::held);
    int notified = 0;
    channel.on_consumer_done([&] { ++notified; });
    channel.close_consumer();
    channel.close_consumer();
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(releases, (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(channel.consumer_done());
    EXPECT_EQ(push(channel, "d"), PushResult::closed);
    EXPECT_EQ(releases.size(), 1u);
    bool late = false;
    channel.on_consumer_done([&] { late = true; });
    EXPECT_TRUE(late);
}

// A producer that leaves without finishing the body aborts it: the
// consumer still gets every chunk pushed before, then an end it can tell
// from a finished one. The first end wins.
TEST(response_channel_test, producer_leaving_unfinished_aborts_the_body) {
    struct Case {
        const char* what;
        std::function<void(ResponseChannel&)> end;
        bool aborted;
    };
    const Case cases[] = {
        {"finished", [](ResponseChannel& c) { c.finish_body(); }, false},
        {"finished, then released", [](ResponseChannel& c) { c.finish_body(); c.close_producer(); }, false},
        {"released unfinished", [](ResponseChannel& c) { c.close_producer(); }, true},
        {"start aborted", [](ResponseChannel& c) { c.abort_start("no start"); }, true},
        {"released, then finished", [](ResponseChannel& c) { c.close_producer(); c.finish_body(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ResponseChannel channel(io.get_executor(), 1024, 2);
        EXPECT_EQ(push(channel, "ab"), PushResult::queued);
        EXPECT_EQ(push(channel, "cd"), PushResult::held);
        c.end(channel);
        EXPECT_EQ(push(channel, "late"), PushResult::closed);
        EXPECT_EQ(run(io, read_body(channel)), (std::vector<std::string>{"ab", "cd"}));
        EXPECT_EQ(channel.body_aborted(), c.aborted);
    }
}

// A consumer holding the response back learns from the listener when the
// producer can go no further without it.
TEST(response_channel_test, producer_listener_tells_when_the_consumer_is_needed) {
    struct Case {
        const char* what;
        void (*act)(ResponseChannel&);
        bool start;
        bool waits;
    };
    const Case cases[] = {
        {"start only", [](ResponseChannel& c) { c.send_start({200, {}}); }, true, false},
        {"a chunk with room left", [](ResponseChannel& c) { push(c, "a"); }, false, false},
        {"a chunk held",
         [](ResponseChannel& c) {
             push(c, "a");
             push(c, "b");
             push(c, "d");
         },
         false, true},
        {"body finished", [](ResponseChannel& c) { c.finish_body(); }, false, true},
        {"producer gone", [](ResponseChannel& c) { c.close_producer(); }, false, true},
        {"start aborted", [](ResponseChannel& c) { c.abort_start("no"); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        ResponseChannel channel(io.get_executor(), 2);
        int told = 0;
        channel.set_producer_listener([&] { ++told; });
        EXPECT_FALSE(channel.has_start());
        EXPECT_FALSE(channel.producer_waits_for_consumer());
        c.act(channel);
        EXPECT_EQ(channel.has_start(), c.start);
        EXPECT_EQ(channel.producer_waits_for_consumer(), c.waits);
        // Told on every step that may change either answer.
        EXPECT_EQ(told > 0, c.start || c.waits);
    }
}

// A consumer waiting on an empty queue wakes for a chunk pushed from
// another thread, and for an abort.
TEST(response_channel_test, waiting_consumer_wakes_for_chunks_and_abort) {
    asio::io_context io;
    auto channel = std::make_shared<ResponseChannel>(io.get_executor());
    std::thread producer([&] {
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(push(*channel, "x"), PushResult::queued);
        std::this_thread::sleep_for(20ms);
        channel->close_producer();
    });
    EXPECT_EQ(run(io, read_body(*channel)), (std::vector<std::string>{"x"}));
    producer.join();
    EXPECT_TRUE(channel->body_aborted());
}

}  // namespace
