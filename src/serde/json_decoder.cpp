// simdjson's DOM parser validates the text (grammar, UTF-8, escapes,
// trailing content); the document is then read into the tree, which is where
// the nesting limit is counted (simdjson counts a scalar inside the deepest
// container as a level of its own, so its limit cannot be made exact).
//
// simdjson refuses numbers it cannot hold: integers outside the 64-bit
// ranges and numbers beyond a double's range (or below its smallest).
// Those are valid JSON and decode here to a double (null when too large).
// Only when simdjson refuses the text does a hand-written pass
// rewrite every number but the 64-bit integers as the double it denotes
// (or null), and simdjson parses the rewritten text again; a malformed
// number is left as it is and still fails.
#include "serde/json_decoder.hpp"

#include "serde/json_dom.hpp"
#include "serde/json_dom_reader.hpp"
#include "serde/value_builder.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace quelm_serde {

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// Length of the RFC 8259 number at the start of `text`, 0 if there is none.
std::size_t number_length(std::string_view text, bool& integral) noexcept {
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    if (i == text.size() || !is_digit(text[i])) return 0;
    if (text[i] == '0') ++i;
    else while (i < text.size() && is_digit(text[i])) ++i;
    integral = true;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (i == text.size() || !is_digit(text[i])) return 0;
        while (i < text.size() && is_digit(text[i])) ++i;
        integral = false;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (i == text.size() || !is_digit(text[i])) return 0;
        while (i < text.size() && is_digit(text[i])) ++i;
        integral = false;
    }
    return i;
}

bool fits_64_bits(std::string_view integer) {
    const std::string text(integer);
    errno = 0;
    char* end = nullptr;
    if (text[0] == '-') (void)std::strtoll(text.c_str(), &end, 10);
    else (void)std::strtoull(text.c_str(), &end, 10);
    return errno != ERANGE;
}

// Written so that simdjson reads back the same double: 17 significant
// digits, always with a fraction or exponent; out of range gives null.
void append_double(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    char text[40];
    const int n = std::snprintf(text, sizeof text, "%.17g", d);
    out.append(text, static_cast<std::size_t>(n));
    if (std::string_view(text, static_cast<std::size_t>(n)).find_first_of(".e") == std::string_view::npos) {
        out.append(".0");
    }
}

// The text with every valid number rewritten as the double it denotes but
// the integers that fit 64 bits; tokens outside numbers are copied as they
// are, so the grammar is unchanged. `changed` tells whether any number was
// one simdjson refuses (beyond 64 bits, or beyond a double's range). With
// `wide`, an integer beyond 64 bits is kept there by digits instead, and a
// placeholder number takes its place.
std::string rewrite_numbers(std::string_view text, bool& changed, WideNumbers* wide) {
    std::string out;
    out.reserve(text.size() + 16);
    changed = false;
    std::size_t numbers = 0;  // number tokens written so far
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
            out.append(text.substr(i, end - i));
            i = end;
            continue;
        }
        bool integral = false;
        const std::size_t length = (c == '-' || is_digit(c)) ? number_length(text.substr(i), integral) : 0;
        if (length == 0) {
            out.push_back(c);
            ++i;
            continue;
        }
        const std::string_view number = text.substr(i, length);
        if (integral && fits_64_bits(number)) {
            out.append(number);
            ++numbers;
        } else if (integral && wide) {
            changed = true;
            wide->integers.emplace_back(numbers++, std::string(number));
            out.append("0.0");
        } else {
            errno = 0;
            const double d = std::strtod(std::string(number).c_str(), nullptr);
            if (integral || errno == ERANGE) changed = true;
            append_double(out, d);
            if (std::isfinite(d)) ++numbers;
        }
        i += length;
    }
    return out;
}

std::optional<JsonValue> read(std::span<const std::uint8_t> bytes, simdjson::dom::parser& parser, bool& parsed) {
    JsonDom dom;
    parsed = dom.parse(bytes, parser);
    if (!parsed) return std::nullopt;
    TreeBuilder builder;
    return read_json_dom(dom.root(), builder);
}

}  // namespace

std::optional<JsonValue> decode_json(std::span<const std::uint8_t> bytes) {
    // One parser per thread, its buffers reused from call to call.
    thread_local simdjson::dom::parser parser;
    bool parsed = false;
    std::optional<JsonValue> value = read(bytes, parser, parsed);
    if (parsed) return value;
    // Whichever error simdjson gives for a number it cannot hold (versions
    // differ), the text is read again only if it holds such a number.
    bool changed = false;
    const std::string rewritten = rewrite_numbers(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), changed, nullptr);
    if (!changed) return std::nullopt;
    return read(std::span(reinterpret_cast<const std::uint8_t*>(rewritten.data()), rewritten.size()), parser, parsed);
}

WideNumbers rewrite_wide_numbers(std::span<const std::uint8_t> bytes) {
    WideNumbers wide;
    wide.text = rewrite_numbers(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                wide.changed, &wide);
    return wide;
}

}  // namespace quelm_serde
