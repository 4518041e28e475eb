/*
 * Names the first fault in a refused JSON text by walking its bytes with a recursive-descent
 * scanner over the RFC 8259 grammar. Each failing check records a message and a byte offset
 * through fail and returns false, and every caller then returns false at once, so the first fault
 * recorded is the one reported and nothing after it is read. locate_json_fault runs the scanner
 * once, and describe_json_fault turns the offset into a 1-based line and column.
 */
#include "serde/json_diagnostics.hpp"

#include <optional>
#include <string_view>

#include "serde/json_decoder.hpp"
#include "serde/utf8.hpp"

namespace quelm_serde {

namespace {

struct Fault {
    const char* what;
    std::size_t at;
};

// Holds a cursor i_ into the bytes: each parsing method starts at its item's first byte and, on
// success, leaves i_ just past it.
class Scanner {
public:
    explicit Scanner(std::span<const std::uint8_t> bytes) : p_(bytes.data()), n_(bytes.size()) {}

    // The first fault, if any.
    std::optional<Fault> scan() {
        // Leading whitespace is allowed; an empty or all-whitespace input fails in value with
        // "unexpected end of input" at its end.
        skip_space();
        if (!value(0)) return fault_;
        skip_space();
        // For example "[1] x" stops here with the offset of the 'x', 4.
        if (i_ != n_) return Fault{"trailing characters after the value", i_};
        return std::nullopt;
    }

private:
    bool fail(const char* what, std::size_t at) {
        fault_ = Fault{what, at};
        return false;
    }
    // At the end of input the given message is replaced, so a cut text reads as cut: "[1," gives
    // "unexpected end of input" at offset 3 rather than "expected a value".
    bool fail_here(const char* what) { return fail(i_ == n_ ? "unexpected end of input" : what, i_); }

    void skip_space() {
        while (i_ < n_ && (p_[i_] == ' ' || p_[i_] == '\t' || p_[i_] == '\n' || p_[i_] == '\r')) ++i_;
    }

    // depth counts the containers around this value, 0 at the top level.
    bool value(std::size_t depth) {
        if (i_ == n_) return fail_here("expected a value");
        switch (p_[i_]) {
        case '{': return object(depth);
        case '[': return array(depth);
        case '"': return string();
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default:
            if (p_[i_] == '-' || (p_[i_] >= '0' && p_[i_] <= '9')) return number();
            return fail_here("expected a value");
        }
    }

    // "tru" at the end of input faults at the end offset; "trux" faults as an invalid literal at
    // the 't'.
    bool literal(std::string_view word) {
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (i_ + k == n_) return fail("unexpected end of input", n_);
            if (p_[i_ + k] != static_cast<std::uint8_t>(word[k])) return fail("invalid literal", i_);
        }
        i_ += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = i_;
        while (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') ++i_;
        return i_ > start;
    }

    // Only the number's own form is checked, and every fault points at its first byte ("01", "-",
    // "1.", "1e"); what follows it, as in "1x", faults later in the caller.
    bool number() {
        const std::size_t start = i_;
        if (p_[i_] == '-') ++i_;
        if (i_ < n_ && p_[i_] == '0') {
            ++i_;
            if (i_ < n_ && p_[i_] >= '0' && p_[i_] <= '9') return fail("invalid number (leading zero)", start);
        } else if (!digits()) {
            return fail("invalid number", start);
        }
        if (i_ < n_ && p_[i_] == '.') {
            ++i_;
            if (!digits()) return fail("invalid number (no digit after the point)", start);
        }
        if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
            ++i_;
            if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
            if (!digits()) return fail("invalid number (no digit in the exponent)", start);
        }
        return true;
    }

    static int hex_value(std::uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Four hex digits after "\u" at i_; their value, or -1.
    int read_hex4() {
        if (n_ - i_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex_value(p_[i_ + k]);
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        i_ += 4;
        return v;
    }

    bool string() {
        ++i_;  // opening quote
        for (;;) {
            if (i_ == n_) return fail("unexpected end of input in a string", n_);
            const std::uint8_t c = p_[i_];
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return fail("control character in a string (escape it)", i_);
            if (c == '\\') {
                // Every escape fault points at this backslash, not at the bad character after it.
                const std::size_t at = i_;
                ++i_;
                if (i_ == n_) return fail("unexpected end of input in a string", n_);
                const std::uint8_t e = p_[i_++];
                if (e == 'u') {
                    const int unit = read_hex4();
                    if (unit < 0) return fail("invalid \\u escape", at);
                    if (unit >= 0xdc00 && unit <= 0xdfff) return fail("lone low surrogate in a \\u escape", at);
                    if (unit >= 0xd800 && unit <= 0xdbff) {
                        if (n_ - i_ < 2 || p_[i_] != '\\' || p_[i_ + 1] != 'u') {
                            return fail("high surrogate not followed by a low one", at);
                        }
                        i_ += 2;
                        const int low = read_hex4();
                        // When the second escape lacks four hex digits, read_hex4 gives -1, which
                        // is below 0xdc00, so this same message is reported.
                        if (low < 0xdc00 || low > 0xdfff) return fail("high surrogate not followed by a low one", at);
                    }
                } else if (std::string_view("\"\\/bfnrt").find(static_cast<char>(e)) == std::string_view::npos) {
                    return fail("invalid escape", at);
                }
                continue;
            }
            if (c < 0x80) {
                ++i_;
                continue;
            }
            // One UTF-8 sequence: its length from the lead byte, checked whole.
            const std::size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
            // A sequence cut by the end of input is reported as invalid UTF-8 at its lead byte,
            // not as an end of input.
            if (n_ - i_ < length || !is_valid_utf8(p_ + i_, length)) return fail("invalid UTF-8", i_);
            i_ += length;
        }
    }

    // The top-level container opens at depth 0, so at most json_max_nesting containers nest and
    // the one past them faults at its bracket; read_json_dom refuses at the same count.
    bool open(std::size_t depth) {
        if (depth == json_max_nesting) return fail("nesting too deep", i_);
        ++i_;
        skip_space();
        return true;
    }

    enum class Next { More, Closed, Fault };

    // After an item of a container: a comma (another item follows), the
    // closing bracket, or a fault.
    Next after_item(std::uint8_t close, const char* expected) {
        skip_space();
        if (i_ < n_ && p_[i_] == ',') {
            ++i_;
            skip_space();
            return Next::More;
        }
        if (i_ < n_ && p_[i_] == close) {
            ++i_;
            return Next::Closed;
        }
        fail_here(expected);
        return Next::Fault;
    }

    bool array(std::size_t depth) {
        if (!open(depth)) return false;
        if (i_ < n_ && p_[i_] == ']') {
            ++i_;
            return true;
        }
        for (;;) {
            if (!value(depth + 1)) return false;
            const Next next = after_item(']', "expected ',' or ']'");
            if (next != Next::More) return next == Next::Closed;
        }
    }

    bool object(std::size_t depth) {
        if (!open(depth)) return false;
        if (i_ < n_ && p_[i_] == '}') {
            ++i_;
            return true;
        }
        for (;;) {
            // Keys go through string(), so a bad key gets the string messages; a repeated key is
            // not a fault here.
            if (i_ == n_ || p_[i_] != '"') return fail_here("expected a string key");
            if (!string()) return false;
            skip_space();
            if (i_ == n_ || p_[i_] != ':') return fail_here("expected ':'");
            ++i_;
            skip_space();
            if (!value(depth + 1)) return false;
            const Next next = after_item('}', "expected ',' or '}'");
            if (next != Next::More) return next == Next::Closed;
        }
    }

    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t i_ = 0;
    Fault fault_{"invalid JSON", 0};
};

}  // namespace

DecodeFault locate_json_fault(std::span<const std::uint8_t> bytes) {
    // When the scanner accepts the whole text, nothing says where the refusal lies, so the fault
    // points at byte 0.
    const Fault fault = Scanner(bytes).scan().value_or(Fault{"refused by the JSON reader", 0});
    return DecodeFault{fault.what, fault.at};
}

std::string describe_json_fault(std::span<const std::uint8_t> bytes) {
    const DecodeFault fault = locate_json_fault(bytes);
    std::size_t line = 1;
    std::size_t column = 1;
    // Bounded by the size too, so an offset at the very end counts every byte.
    for (std::size_t k = 0; k < fault.at && k < bytes.size(); ++k) {
        // Only '\n' starts a line; a '\r' counts as a column.
        if (bytes[k] == '\n') {
            ++line;
            column = 1;
        } else if ((bytes[k] & 0xc0) != 0x80) {
            ++column;  // continuation bytes belong to the character before
        }
    }
    return std::string(fault.what) + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace quelm_serde
