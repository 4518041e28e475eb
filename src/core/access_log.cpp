/*
 * Turns each AccessEntry into one text line and offers it to a bounded asynchronous sink without
 * waiting. A line that does not fit is dropped rather than delayed. close() stops the sink and
 * then logs, as a warning, how many lines were dropped.
 */
#include "core/access_log.hpp"

#include <iterator>
#include <utility>

#include "log/log.hpp"

namespace quelm_core {

namespace {

// IPv4 addresses are printed from their four bytes; IPv6 addresses go in brackets so the port's
// colon stays distinct.
void format_peer(fmt::memory_buffer& out, const boost::asio::ip::tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        fmt::format_to(std::back_inserter(out), "{}.{}.{}.{}:{}", b[0], b[1], b[2], b[3], peer.port());
    } else {
        fmt::format_to(std::back_inserter(out), "[{}]:{}", address.to_string(), peer.port());
    }
}

}  // namespace

void format_access_line(fmt::memory_buffer& out, const AccessEntry& entry) {
    // The client is chosen in this order: a forwarded client, then "unix" for a Unix socket, then
    // the peer's address and port.
    if (!entry.forwarded_client.empty()) {
        out.append(entry.forwarded_client);
    } else if (entry.unix_peer) {
        out.append(std::string_view("unix"));
    } else {
        format_peer(out, entry.peer);
    }
    const double ms = std::chrono::duration<double, std::milli>(entry.elapsed).count();
    // The version is split by tens, so 11 prints as "1.1"; the elapsed time is shown in
    // milliseconds with one decimal.
    fmt::format_to(std::back_inserter(out), " - \"{} {} HTTP/{}.{}\" {} {} {:.1f}ms", entry.method, entry.target,
                   entry.version / 10, entry.version % 10, entry.status, entry.body_bytes, ms);
}

AccessLog::AccessLog()
    : AccessLog([](std::string_view line) {
          // Access lines stay on standard output wherever the server's own go.
          quelm_log::emit_to(quelm_log::Output::stdout_stream, quelm_log::Level::info, access_target, line);
      }) {}

AccessLog::AccessLog(quelm_log::AsyncLineSink::Writer writer) : sink_(access_log_capacity, std::move(writer)) {}

void AccessLog::record(const AccessEntry& entry) {
    // Typical lines fit the buffer's inline storage: nothing is allocated.
    fmt::memory_buffer line;
    format_access_line(line, entry);
    (void)sink_.try_push(std::string_view(line.data(), line.size()));
}

void AccessLog::close() {
    sink_.close();
    // The count is read only after the sink closes.
    if (const std::uint64_t n = sink_.dropped(); n > 0) {
        quelm_log::log(quelm_log::Level::warn, access_target, "Access log: {} lines dropped", n);
    }
}

}  // namespace quelm_core
