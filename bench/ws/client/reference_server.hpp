// A one-thread Beast WebSocket server answering /ws/echo and /ws/push as
// bench/ws/app.py does, with no application behind it: what the machine
// and the load client reach when the server costs next to nothing.
#pragma once

#include <cstdint>
#include <string>

namespace ws_load {

// Serves on host:port until SIGINT or SIGTERM; returns the exit status.
int run_reference_server(const std::string& host, std::uint16_t port);

}  // namespace ws_load
