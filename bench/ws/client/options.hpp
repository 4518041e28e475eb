// Command line of the WebSocket load client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ws_load {

enum class Mode { echo, push, idle, serve };

struct Options {
    Mode mode = Mode::echo;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string path;  // defaults by mode; push appends ?n=...&size=...
    std::size_t connections = 1;
    double warmup_s = 1.0;
    double duration_s = 5.0;
    std::size_t size = 0;  // message bytes: sent (echo) or expected (push)
    std::size_t handshakes_in_flight = 64;
    double connect_timeout_s = 30.0;
    double close_grace_s = 3.0;
    // Offer permessage-deflate in the handshake.
    bool deflate = false;
};

constexpr const char* usage_text =
    "usage: ws_load echo|push|idle|serve --port P [--host H] [--path PATH] [--connections N]\n"
    "               [--warmup S] [--duration S] [--size BYTES] [--handshakes-in-flight K]\n"
    "               [--connect-timeout S] [--deflate on|off]\n"
    "  echo  back-to-back round trips of one text message per connection (default /ws/echo, 32 bytes)\n"
    "  push  asks /ws/push for N text messages per connection (64 bytes each) and times them;\n"
    "        warm-up batches size the measured one to last about --duration\n"
    "  idle  opens the connections, prints a ready line, holds them until a line or EOF on\n"
    "        stdin, SIGINT or SIGTERM, then closes them (default /ws/echo)\n";

// Returns the options, or nothing after printing why to standard error.
std::optional<Options> parse_options(int argc, char** argv);

}  // namespace ws_load
