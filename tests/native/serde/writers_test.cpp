// The three format writers: JSON text layout (shortest doubles, escaping,
// separators), the smallest exact CBOR float, and byte strings per format.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "serde/cbor_writer.hpp"
#include "serde/json_encoder.hpp"
#include "serde/json_writer.hpp"
#include "serde/msgpack_writer.hpp"
#include "serde/shortest_double.hpp"
#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::ByteVector;

std::string text_of(const ByteVector& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string shortest(double d) {
    char buf[quelm_serde::shortest_double_max_chars];
    return std::string(buf, quelm_serde::write_shortest_double(d, buf));
}

TEST(shortest_double_test, layout_matches_the_reading_rules) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {1e20, "1e20"},
        {1e-7, "1e-7"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {9223372036854775808.0, "9.223372036854776e18"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.5, "-2.5"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1234.5678, "1234.5678"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {123456789012345680.0, "1.2345678901234568e17"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(shortest(c.value), c.text);
        // What is written reads back to the same double.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::strtod(c.text, nullptr)), std::bit_cast<std::uint64_t>(c.value)) << c.text;
    }
}

// The layout by its rule, from the shortest digits and exponent that
// std::to_chars finds (a conversion of its own, not fmt's).
std::string layout_by_rule(double d) {
    if (d == 0) return std::signbit(d) ? "-0.0" : "0.0";
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, d, std::chars_format::scientific);
    std::string s(text, written.ptr);
    std::string sign;
    if (s[0] == '-') {
        sign = "-";
        s.erase(0, 1);
    }
    const std::size_t e = s.find('e');
    const int point = std::stoi(s.substr(e + 1)) + 1;
    std::string digits = s.substr(0, e);
    std::erase(digits, '.');
    const int length = static_cast<int>(digits.size());
    if (length <= point && point <= 16) return sign + digits + std::string(static_cast<std::size_t>(point - length), '0') + ".0";
    if (0 < point && point <= 16) return sign + digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
    if (-5 < point && point <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    return sign + digits.substr(0, 1) + (length > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(point - 1);
}

// Every layout and digit count: random bit patterns (every exponent),
// random values at each decimal magnitude the layouts switch between, and
// the powers of ten with their neighbours.
TEST(shortest_double_test, layout_follows_the_rule_across_magnitudes) {
    std::mt19937_64 random(20261214);
    std::vector<double> values;
    for (int i = 0; i < 200000; ++i) {
        const double d = std::bit_cast<double>(random());
        if (std::isfinite(d)) values.push_back(d);
    }
    std::uniform_real_distribution<double> unit(1.0, 10.0);
    for (int magnitude = -12; magnitude <= 24; ++magnitude) {
        const double power = std::pow(10.0, magnitude);
        for (double d : {power, std::nextafter(power, 0.0), std::nextafter(power, 1e300)}) {
            values.push_back(d);
            values.push_back(-d);
        }
        for (int i = 0; i < 2000; ++i) values.push_back(unit(random) * power * (i % 2 ? 1 : -1));
        // Short significands: a few digits at this magnitude.
        for (int i = 0; i < 200; ++i) values.push_back(std::round(unit(random) * 1000.0) * power / 1000.0);
    }
    for (double d : values) ASSERT_EQ(shortest(d), layout_by_rule(d)) << std::bit_cast<std::uint64_t>(d);
}

TEST(json_writer_test, integers_at_every_digit_count) {
    ByteVector out;
    quelm_serde::JsonWriter w(out);
    w.begin_array(0);
    std::string expected = "[";
    std::uint64_t power = 1;
    for (int digits = 1; digits <= 20; ++digits) {
        // The smallest and the largest number of each length, and zero.
        const std::uint64_t low = digits == 1 ? 0 : power;
        const std::uint64_t high = digits == 20 ? UINT64_MAX : power * 10 - 1;
        for (std::uint64_t v : {low, high}) {
            w.unsigned_integer(v);
            expected += std::to_string(v) + ",";
        }
        if (digits < 20) power *= 10;
    }
    for (std::int64_t v : {std::int64_t{-1}, std::int64_t{-10}, INT64_MIN, INT64_MAX, std::int64_t{0}}) {
        w.signed_integer(v);
        expected += std::to_string(v) + ",";
    }
    w.end_array();
    w.finish();
    expected.back() = ']';
    EXPECT_EQ(text_of(out), expected);
}

TEST(json_writer_test, escapes_quote_backslash_and_controls_only) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f/", "\"\x7f/\""},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        ByteVector out;
        quelm_serde::append_json_string(out, c.in);
        EXPECT_EQ(text_of(out), c.out);
    }
}

// The letter of a control's two-character escape, 0 for the others.
char short_escape(unsigned char c) {
    switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
    }
}

// A string as JSON writes it, one byte at a time by the rule.
std::string escaped_by_rule(const std::string& in) {
    std::string out = "\"";
    for (unsigned char c : in) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (const char letter = short_escape(c); letter != 0) {
            out += '\\';
            out += letter;
        } else if (c < 0x20) {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The escaping reads sixteen and eight bytes at a time (and the writer
// short text in overlapping words): every
// length up to 40 with a character that needs escaping at every position
// (and none at all) must match the byte-at-a-time rule.
TEST(json_writer_test, escaping_matches_the_rule_at_every_length_and_position) {
    for (std::size_t length = 0; length <= 40; ++length) {
        for (std::size_t at = 0; at <= length; ++at) {
            for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\xc3'}) {
                for (bool second_near_end : {false, true}) {
                    std::string in(length, 'x');
                    if (at < length) in[at] = special;
                    if (second_near_end && length > 3) in[length - 1] = '\x1f';
                    ByteVector out;
                    quelm_serde::append_json_string(out, in);
                    ASSERT_EQ(text_of(out), escaped_by_rule(in)) << "length " << length << " at " << at;
                    // The writer's own way, inline for short text, as a
                    // value and as a key.
                    ByteVector written;
                    quelm_serde::JsonWriter w(written);
                    w.begin_map(1);
                    w.map_key(in);
                    w.string(in);
                    w.end_map();
                    w.finish();
                    ASSERT_EQ(text_of(written), "{" + escaped_by_rule(in) + ":" + escaped_by_rule(in) + "}")
                        << "length " << length << " at " << at;
                }
            }
        }
    }
}

// Text that grows up to six times when escaped, written where the buffer
// is about to run out: the room made for a block of escapes, and for the
// tail, must hold whatever the block becomes, wherever the end of the
// buffer falls.
TEST(json_writer_test, escapes_that_outgrow_the_buffer_are_written_whole) {
    struct Case {
        const char* name;
        std::string text;
    };
    std::string mixed;
    for (int i = 0; i < 700; ++i) mixed += i % 7 == 0 ? "caf\xc3\xa9 " : i % 3 == 0 ? "\x01\"\\" : "plain\t";
    const Case cases[] = {
        {"every byte a six-byte escape", std::string(1000, '\x01')},
        {"every byte a two-byte escape", std::string(1000, '"')},
        {"escapes from the seventeenth byte", std::string(16, 'x') + std::string(600, '\x1f')},
        {"a clean run, then escapes in the tail", std::string(500, 'x') + std::string(15, '\n')},
        {"escapes and clean text mixed", mixed},
    };
    for (const Case& c : cases) {
        // Prefixes of every length across the first growth steps, so that
        // the buffer's end falls at each place in the text's blocks.
        for (std::size_t prefix = 0; prefix <= 600; prefix += 7) {
            ByteVector out;
            quelm_serde::JsonWriter w(out);
            w.begin_array(2);
            const std::string filler(prefix, 'y');
            w.string(filler);
            w.string(c.text);
            w.end_array();
            w.finish();
            std::string expected = "[";
            expected += escaped_by_rule(filler);
            expected += ',';
            expected += escaped_by_rule(c.text);
            expected += ']';
            ASSERT_EQ(text_of(out), expected) << c.name << ", after " << prefix << " bytes";
        }
    }
}

TEST(json_writer_test, compact_containers_and_non_finite_as_null) {
    ByteVector out;
    quelm_serde::JsonWriter w(out);
    w.begin_map(3);
    w.map_key("a");
    w.begin_array(5);
    w.signed_integer(-1);
    w.number(2.5);
    w.null();
    w.boolean(true);
    w.string("x\n");
    w.end_array();
    w.map_key("e");
    w.begin_array(0);
    w.end_array();
    w.map_key("n");
    w.begin_array(3);
    w.number(std::nan(""));
    w.number(-std::numeric_limits<double>::infinity());
    w.unsigned_integer(18446744073709551615ull);
    w.end_array();
    w.end_map();
    w.finish();
    EXPECT_EQ(text_of(out), "{\"a\":[-1,2.5,null,true,\"x\\n\"],\"e\":[],\"n\":[null,null,18446744073709551615]}");
}

TEST(json_writer_test, tree_encoder_writes_keys_ascending) {
    ByteVector out;
    quelm_serde::encode_json(obj({{"b", u64(1)}, {"a", arr({dbl(1.0), dbl(1e20), str("/")})}, {"c", obj({})}}), out);
    EXPECT_EQ(text_of(out), "{\"a\":[1.0,1e20,\"/\"],\"b\":1,\"c\":{}}");
}

TEST(cbor_writer_test, doubles_take_the_smallest_exact_width) {
    struct Case {
        double value;
        Bytes encoded;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {1.5, bytes({0xf9, 0x3e, 0x00})},
        {0.0, bytes({0xf9, 0x00, 0x00})},
        {-0.0, bytes({0xf9, 0x80, 0x00})},
        {65504.0, bytes({0xf9, 0x7b, 0xff})},
        {5.960464477539063e-8, bytes({0xf9, 0x00, 0x01})},  // smallest half subnormal
        {0.00006103515625, bytes({0xf9, 0x04, 0x00})},      // smallest half normal
        {inf, bytes({0xf9, 0x7c, 0x00})},
        {-inf, bytes({0xf9, 0xfc, 0x00})},
        {std::bit_cast<double>(0x7ff8000000000000ull), bytes({0xf9, 0x7e, 0x00})},
        {100000.0, bytes({0xfa, 0x47, 0xc3, 0x50, 0x00})},
        {3.4028234663852886e38, bytes({0xfa, 0x7f, 0x7f, 0xff, 0xff})},
        {65505.0, bytes({0xfa, 0x47, 0x7f, 0xe1, 0x00})},
        {0.1, bytes({0xfb, 0x3f, 0xb9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9a})},
        {1e300, bytes({0xfb, 0x7e, 0x37, 0xe4, 0x3c, 0x88, 0x00, 0x75, 0x9c})},
        // A NaN whose payload a narrower width would lose.
        {std::bit_cast<double>(0x7ff8000000000001ull), bytes({0xfb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0x01})},
    };
    for (const Case& c : cases) {
        ByteVector out;
        quelm_serde::CborWriter(out).number(c.value);
        EXPECT_EQ(out, c.encoded) << c.value;
    }
}

TEST(cbor_writer_test, integers_strings_and_containers) {
    ByteVector out;
    quelm_serde::CborWriter w(out);
    w.signed_integer(-1);
    w.signed_integer(500);
    w.signed_integer(std::numeric_limits<std::int64_t>::min());
    w.unsigned_integer(18446744073709551615ull);
    w.string("a");
    w.byte_string(bytes({1, 2}));
    w.begin_array(0);
    w.begin_map(0);
    w.null();
    w.finish();
    EXPECT_EQ(out, bytes({0x20, 0x19, 0x01, 0xf4, 0x3b, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1b, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x61, 0x61, 0x42, 0x01, 0x02, 0x80, 0xa0, 0xf6}));
}

TEST(msgpack_writer_test, byte_strings_and_edge_integers) {
    struct Case {
        Bytes (*write)();
        Bytes encoded;
    };
    const Case cases[] = {
        {[] {
             ByteVector o;
             quelm_serde::MsgPackWriter(o).byte_string(bytes({'h', 'i'}));
             return o;
         },
         bytes({0xc4, 0x02, 0x68, 0x69})},
        {[] {
             ByteVector o;
             quelm_serde::MsgPackWriter(o).signed_integer(300);
             return o;
         },
         bytes({0xcd, 0x01, 0x2c})},
        {[] {
             ByteVector o;
             quelm_serde::MsgPackWriter(o).signed_integer(-33);
             return o;
         },
         bytes({0xd0, 0xdf})},
        {[] {
             ByteVector o;
             quelm_serde::MsgPackWriter(o).byte_string(Bytes(300, 7));
             return ByteVector(o.begin(), o.begin() + 3);
         },
         bytes({0xc5, 0x01, 0x2c})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.write(), c.encoded);
}

}  // namespace
