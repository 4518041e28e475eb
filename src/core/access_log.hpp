// AccessLog: one line per answered HTTP request, e.g.
//   127.0.0.1:51234 - "GET /items/1?q=x HTTP/1.1" 200 53 1.2ms
// (client, request line, status, response body bytes, time from the end of
// the head to the end of the answer). Connections format the line on their
// own thread and hand it to a bounded asynchronous sink, so a slow terminal
// or pipe never holds up a request: a line that does not fit is dropped and
// counted, and the count is reported when the log closes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/async_line_sink.hpp"

namespace quelm_core {

inline constexpr std::string_view access_target = "quelm_core::access";
// Lines waiting for the writer; beyond this they are dropped.
inline constexpr std::size_t access_log_capacity = 8192;

struct AccessEntry {
    // Unused over a Unix socket, which has no peer address.
    const boost::asio::ip::tcp::endpoint& peer;
    bool unix_peer;
    // The client a trusted proxy forwarded for, shown in place of the peer
    // when not empty.
    std::string_view forwarded_client;
    std::string_view method;
    std::string_view target;
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    unsigned version;
    std::uint16_t status;
    std::uint64_t body_bytes;
    std::chrono::steady_clock::duration elapsed;
};

// Appends the line for `entry`, without a line end.
void format_access_line(fmt::memory_buffer& out, const AccessEntry& entry);

class AccessLog {
public:
    // Writes through the process log, at info level under access_target.
    AccessLog();
    // Writes each line with `writer` instead.
    explicit AccessLog(quelm_log::AsyncLineSink::Writer writer);

    // Any thread; never waits on the writer.
    void record(const AccessEntry& entry);

    // Writes what is queued, stops the writer and logs how many lines were
    // dropped, if any. Lines recorded afterwards are dropped.
    void close();

    std::uint64_t dropped() const noexcept { return sink_.dropped(); }

private:
    quelm_log::AsyncLineSink sink_;
};

}  // namespace quelm_core
