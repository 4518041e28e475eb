// The bounded asynchronous sink: order kept, a blocked writer never blocks
// the producer, and what does not fit is dropped and counted.
#include "log/async_line_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using quelm_log::AsyncLineSink;
using namespace std::chrono_literals;

// Bounds every wait in this file: a fault fails the test instead of hanging it.
constexpr auto hang_guard = 20s;

void write_all(int fd, std::string_view line) {
    std::string text(line);
    text += '\n';
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::string read_to_end(int fd) {
    std::string out;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return out;
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

TEST(async_line_sink_test, writes_lines_in_order_and_drops_after_close) {
    std::vector<std::string> written;
    AsyncLineSink sink(16, [&written](std::string_view line) { written.emplace_back(line); });
    const std::vector<std::string> lines{"first", "", "third line", std::string(3000, 'x')};
    for (const auto& line : lines) EXPECT_TRUE(sink.try_push(line));
    sink.close();
    EXPECT_EQ(written, lines);
    EXPECT_EQ(sink.dropped(), 0u);

    EXPECT_FALSE(sink.try_push("late"));
    sink.close();
    EXPECT_EQ(written, lines);
    EXPECT_EQ(sink.dropped(), 1u);
}

// Fills the pipe so that the next write to it blocks; returns the bytes written.
std::size_t fill_pipe(int write_end) {
    const int flags = ::fcntl(write_end, F_GETFL);
    (void)::fcntl(write_end, F_SETFL, flags | O_NONBLOCK);
    const std::string block(4096, 'p');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = ::write(write_end, block.data(), block.size());
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    (void)::fcntl(write_end, F_SETFL, flags);
    return filled;
}

TEST(async_line_sink_test, a_writer_blocked_on_a_full_pipe_drops_and_counts_without_blocking_producers) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int read_end = fds[0];
    const int write_end = fds[1];
    const std::size_t prefilled = fill_pipe(write_end);

    constexpr std::size_t capacity = 4;
    constexpr int pushes = 200;
    const std::string line(100, 'a');
    std::atomic<int> writes_begun{0};
    AsyncLineSink sink(capacity, [&writes_begun, write_end](std::string_view text) {
        writes_begun.fetch_add(1);
        write_all(write_end, text);
    });
    auto unblock_and_fail = [&](const char* why) {
        // Drains the pipe so that the writer, and this test, can end.
        std::thread([read_end] { (void)read_to_end(read_end); }).detach();
        sink.close();
        ::close(write_end);
        FAIL() << why;
    };

    // Nobody reads the pipe: the writer blocks in its first write.
    ASSERT_TRUE(sink.try_push(line));
    const auto give_up = std::chrono::steady_clock::now() + hang_guard;
    while (writes_begun.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (writes_begun.load() == 0) return unblock_and_fail("the writer never took the line");

    auto pushed = std::async(std::launch::async, [&] {
        int accepted = 1;
        for (int i = 1; i < pushes; ++i) accepted += sink.try_push(line) ? 1 : 0;
        return accepted;
    });
    if (pushed.wait_for(hang_guard) != std::future_status::ready) {
        return unblock_and_fail("a producer waited on the writer");
    }
    const int accepted = pushed.get();
    // The line being written, then as many as there are slots.
    EXPECT_EQ(accepted, static_cast<int>(1 + capacity));
    EXPECT_EQ(sink.dropped(), static_cast<std::uint64_t>(pushes - accepted));

    // Once the pipe is read, every accepted line comes out whole.
    auto reader = std::async(std::launch::async, [read_end] { return read_to_end(read_end); });
    sink.close();
    ::close(write_end);
    ASSERT_EQ(reader.wait_for(hang_guard), std::future_status::ready);
    const std::string out = reader.get();
    ::close(read_end);
    ASSERT_EQ(out.size(), prefilled + static_cast<std::size_t>(accepted) * (line.size() + 1));
    EXPECT_EQ(out.find_first_not_of("a\n", prefilled), std::string::npos);
}

}  // namespace
