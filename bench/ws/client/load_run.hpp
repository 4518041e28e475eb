// One run of the load client: opens the connections, drives them for the
// measurement, closes them, and returns what it counted.
#pragma once

#include <cstdint>
#include <string>

#include "options.hpp"

namespace ws_load {

struct RunResult {
    std::size_t connections = 0;  // asked for
    std::size_t connected = 0;    // finished their handshake
    std::uint64_t count = 0;      // round trips (echo) or messages (push) inside the window
    double seconds = 0;           // length of the window
    double client_cpu_s = 0;      // this process's CPU time inside the window
    double connect_s = 0;         // from the first connect to the last handshake
    std::uint64_t errors = 0;     // connections that failed or ended early, wrong answers
    std::string first_error;
};

// Runs on the calling thread until every connection has ended. In idle
// mode `on_ready` is called once all handshakes are done.
RunResult run_load(const Options& opt, void (*on_ready)(const RunResult&));

}  // namespace ws_load
