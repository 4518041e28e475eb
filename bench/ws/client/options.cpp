/*
 * Turns the command line into Options: the mode word comes first, then name and value pairs, each
 * checked by parse_number and a range test. Any failure prints the reason and usage_text to
 * standard error and returns nothing, so the caller never sees half-filled options. After the
 * loop, a port must have been given, and size and path take defaults chosen by the mode.
 */
#include "options.hpp"

#include <charconv>
#include <cstdio>
#include <string_view>

namespace ws_load {
namespace {

// True only when the whole text is read as a T: "12x" stops at 'x' and fails, and "70000" for the
// 16-bit port fails as out of range.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
    auto fail = [](const std::string& why) -> std::optional<Options> {
        std::fprintf(stderr, "ws_load: %s\n%s", why.c_str(), usage_text);
        return std::nullopt;
    };
    if (argc < 2) return fail("no mode given");
    Options opt;
    std::string_view mode = argv[1];
    if (mode == "echo") {
        opt.mode = Mode::echo;
    } else if (mode == "push") {
        opt.mode = Mode::push;
    } else if (mode == "idle") {
        opt.mode = Mode::idle;
    } else if (mode == "serve") {
        opt.mode = Mode::serve;
    } else {
        return fail("unknown mode '" + std::string(mode) + "'");
    }
    for (int i = 2; i < argc; ++i) {
        std::string_view name = argv[i];
        // Every option takes a value, so a name with nothing after it is refused.
        if (i + 1 >= argc) return fail("missing value for " + std::string(name));
        std::string_view value = argv[++i];
        bool ok = true;
        if (name == "--host") {
            opt.host = value;
        } else if (name == "--port") {
            ok = parse_number(value, opt.port);
        } else if (name == "--path") {
            opt.path = value;
        } else if (name == "--connections") {
            ok = parse_number(value, opt.connections) && opt.connections > 0;
        } else if (name == "--warmup") {
            ok = parse_number(value, opt.warmup_s) && opt.warmup_s >= 0;
        } else if (name == "--duration") {
            ok = parse_number(value, opt.duration_s) && opt.duration_s > 0;
        } else if (name == "--size") {
            ok = parse_number(value, opt.size) && opt.size > 0;
        } else if (name == "--handshakes-in-flight") {
            ok = parse_number(value, opt.handshakes_in_flight) && opt.handshakes_in_flight > 0;
        } else if (name == "--deflate") {
            // Any value other than on or off is refused; opt.deflate is set before that check, but
            // a refused value discards opt anyway.
            ok = value == "on" || value == "off";
            opt.deflate = value == "on";
        } else if (name == "--connect-timeout") {
            ok = parse_number(value, opt.connect_timeout_s) && opt.connect_timeout_s > 0;
        } else {
            return fail("unknown option " + std::string(name));
        }
        if (!ok) return fail("bad value '" + std::string(value) + "' for " + std::string(name));
    }
    // Zero is the default port, so it marks one not given; an explicit "--port 0" is refused the
    // same way.
    if (opt.port == 0) return fail("--port is required");
    // A size of zero can only mean none was given, since "--size 0" fails above; push expects 64
    // bytes, echo and idle send 32.
    if (opt.size == 0) opt.size = opt.mode == Mode::push ? 64 : 32;
    if (opt.path.empty()) {
        opt.path = opt.mode == Mode::push ? "/ws/push" : "/ws/echo";
    }
    return opt;
}

}  // namespace ws_load
