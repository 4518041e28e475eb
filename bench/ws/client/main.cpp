// WebSocket load client of bench/ws/run.py: one thread, N connections (and,
// as "serve", a reference server with no application behind it).
// Prints one JSON object per line on standard output, flushed at once: the
// moments of the run as they happen ("ready" in idle mode, "window_start"
// and "window_end" otherwise), then the "result".
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "load_run.hpp"
#include "options.hpp"
#include "reference_server.hpp"

namespace {

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void print_result(const char* event, const ws_load::RunResult& r) {
    std::printf(
        "{\"event\": \"%s\", \"connections\": %zu, \"connected\": %zu, \"count\": %llu, \"seconds\": %.6f, "
        "\"client_cpu_s\": %.6f, \"connect_s\": %.6f, \"errors\": %llu, \"first_error\": %s}\n",
        event, r.connections, r.connected, static_cast<unsigned long long>(r.count), r.seconds, r.client_cpu_s,
        r.connect_s, static_cast<unsigned long long>(r.errors), json_string(r.first_error).c_str());
    std::fflush(stdout);
}

// Each connection is a descriptor: lift the soft limit to the hard one.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    auto opt = ws_load::parse_options(argc, argv);
    if (!opt) return 2;
    std::signal(SIGPIPE, SIG_IGN);
    raise_open_file_limit();
    try {
        if (opt->mode == ws_load::Mode::serve) return ws_load::run_reference_server(opt->host, opt->port);
        auto result = ws_load::run_load(*opt, [](ws_load::Moment moment, const ws_load::RunResult& r) {
            switch (moment) {
                case ws_load::Moment::ready: print_result("ready", r); break;
                case ws_load::Moment::window_start: print_result("window_start", r); break;
                case ws_load::Moment::window_end: print_result("window_end", r); break;
            }
        });
        print_result("result", result);
        return result.errors == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ws_load: %s\n", e.what());
        return 3;
    }
}
