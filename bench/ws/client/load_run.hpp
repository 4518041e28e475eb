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

// Moments the caller is told of as they happen, so that it can sample the
// server (its CPU time, its memory) at the same instants.
enum class Moment {
    ready,         // idle: every handshake done; the connections are held
    window_start,  // echo, push: the measured window begins
    window_end,    // echo, push: the measured window is over
};
using Notify = void (*)(Moment, const RunResult&);

// Runs on the calling thread until every connection has ended.
RunResult run_load(const Options& opt, Notify notify);

}  // namespace ws_load
