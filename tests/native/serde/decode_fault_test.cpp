// Where and why the readers refuse their input, and the readers' bytes and
// big-integer events, seen through a builder that keeps them as text.
#include "serde/decode_fault.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "serde/cbor_reader.hpp"
#include "serde/json_decoder.hpp"
#include "serde/json_diagnostics.hpp"
#include "serde/msgpack_decoder.hpp"
#include "serde/msgpack_reader.hpp"
#include "serde/value_builder.hpp"
#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::DecodeFault;

// Removes the spaces that hex may place between bytes, so the bytes 00 ff compare as "00ff" in the
// expected strings below.
std::string plain_hex(std::span<const std::uint8_t> data) {
    std::string out = hex(data);
    std::erase(out, ' ');
    return out;
}

// The tree, with a byte string kept as "bytes:<hex>" and a big integer as
// "big:-<hex>" or "big:<hex>", so a test sees what the reader handed over.
struct KeepingBuilder : quelm_serde::TreeBuilder {
    // Where a plain TreeBuilder refuses a byte string, this one turns it into a text value tagged
    // "bytes:", so an equality check can see exactly which bytes the reader passed on.
    std::optional<Value> bytes(std::span<const std::uint8_t> data) { return str("bytes:" + plain_hex(data)); }
    // The magnitude arrives as written, not as the value it means: a CBOR negative bignum with
    // magnitude 01 00…00 shows as "big:-010000000000000000", and major type 1 with an all-ones
    // argument shows as "big:-ffffffffffffffff", although its value is -1 minus that argument.
    std::optional<Value> big_integer(bool negative, std::span<const std::uint8_t> magnitude) {
        return str(std::string("big:") + (negative ? "-" : "") + plain_hex(magnitude));
    }
};

// Reader is a template over its builder type, so the same helper serves the MessagePack and CBOR
// readers; the builder is a local that outlives the single read() call.
template <template <class> class Reader>
std::optional<JsonValue> read_keeping(const Bytes& input) {
    KeepingBuilder builder;
    return Reader<KeepingBuilder>(input, builder).read();
}

// Uses the plain TreeBuilder, which refuses byte strings, and expects read() to fail. fault() is
// queried only after that failure, so it reports the first fault met.
template <template <class> class Reader>
DecodeFault fault_of(const Bytes& input) {
    quelm_serde::TreeBuilder builder;
    Reader<quelm_serde::TreeBuilder> reader(input, builder);
    EXPECT_FALSE(reader.read().has_value());
    return reader.fault();
}

// what is compared as text with STREQ; at is the byte offset where the refused item begins, or the
// input length when the input ends too soon.
struct FaultCase {
    const char* name;
    Bytes input;
    const char* what;
    std::size_t at;
};

// Example: 0x92 0x01 announces two items but ends after one, so the fault sits at offset 2, the
// input's end; the ext row reports offset 1, where the ext marker sits inside the array, not
// offset 0 where the array starts.
TEST(decode_fault_test, msgpack_names_the_first_fault_and_its_offset) {
    const FaultCase cases[] = {
        {"empty", {}, "unexpected end of input", 0},
        {"cut inside an array", bytes({0x92, 0x01}), "unexpected end of input", 2},
        {"never-used marker", bytes({0x92, 0x01, 0xc1}), "invalid marker 0xc1", 2},
        {"ext", bytes({0x91, 0xd4, 0x01, 0x00}), "ext values are not supported", 1},
        {"bin the tree cannot hold", bytes({0x91, 0xc4, 0x01, 'a'}), "bin values are not supported here", 1},
        {"key that is not a str", bytes({0x81, 0x01, 0x02}), "map key is not a str", 1},
        {"str that is not UTF-8", bytes({0xa2, 0xff, 0xfe}), "invalid UTF-8 in a str", 1},
    };
    for (const FaultCase& c : cases) {
        const DecodeFault fault = fault_of<quelm_serde::MsgpackReader>(c.input);
        EXPECT_STREQ(fault.what, c.what) << c.name;
        EXPECT_EQ(fault.at, c.at) << c.name;
    }
}

// An integer key and a byte-string key are reported with different messages, and each row pins the
// message its input produces.
TEST(decode_fault_test, cbor_names_the_first_fault_and_its_offset) {
    const FaultCase cases[] = {
        {"empty", {}, "unexpected end of input", 0},
        {"cut inside an array", bytes({0x82, 0x01}), "unexpected end of input", 2},
        {"unsupported tag", bytes({0x82, 0x01, 0xd8, 0x20, 0x00}), "unsupported tag", 2},
        {"byte string the tree cannot hold", bytes({0x81, 0x41, 'a'}), "byte strings are not supported here", 1},
        {"key that is not text", bytes({0xa1, 0x01, 0x02}), "invalid data item", 1},
        {"byte-string key", bytes({0xa1, 0x41, 'k', 0x01}), "map key is not text", 1},
        {"bignum beyond 64 bits", bytes({0xc2, 0x49, 1, 0, 0, 0, 0, 0, 0, 0, 0}), "integer beyond 64 bits", 1},
    };
    for (const FaultCase& c : cases) {
        const DecodeFault fault = fault_of<quelm_serde::CborReader>(c.input);
        EXPECT_STREQ(fault.what, c.what) << c.name;
        EXPECT_EQ(fault.at, c.at) << c.name;
    }
}

// Each format gets one level more than the shared max_nesting; 0x91 and 0x81 open one-element
// arrays, closed by a single nil or null item.
TEST(decode_fault_test, nesting_past_the_shared_bound_is_named) {
    Bytes msgpack(quelm_serde::max_nesting + 1, 0x91);
    msgpack.push_back(0xc0);
    EXPECT_STREQ(fault_of<quelm_serde::MsgpackReader>(msgpack).what, "nesting too deep");
    Bytes cbor(quelm_serde::max_nesting + 1, 0x81);
    cbor.push_back(0xf6);
    EXPECT_STREQ(fault_of<quelm_serde::CborReader>(cbor).what, "nesting too deep");
    // For JSON, brackets at offsets 0 through max_nesting-1 are allowed, so the fault is expected
    // at offset max_nesting, the first bracket past the bound.
    const std::string json = std::string(quelm_serde::max_nesting + 1, '[') + std::string(quelm_serde::max_nesting + 1, ']');
    const DecodeFault fault = quelm_serde::locate_json_fault(bytes_of(json));
    EXPECT_STREQ(fault.what, "nesting too deep");
    EXPECT_EQ(fault.at, quelm_serde::max_nesting);
}

// A builder that keeps bytes and big integers makes the readers pass them on instead of failing.
TEST(decode_fault_test, byte_strings_and_big_integers_reach_a_builder_that_keeps_them) {
    struct Case {
        const char* name;
        Bytes input;
        JsonValue expected;
    };
    const Case msgpack_cases[] = {
        {"bin 8", bytes({0xc4, 0x02, 0x00, 0xff}), str("bytes:00ff")},
        {"empty bin 16", bytes({0xc5, 0x00, 0x00}), str("bytes:")},
        {"bin in an array", bytes({0x92, 0xc4, 0x01, 0x61, 0x01}), arr({str("bytes:61"), u64(1)})},
    };
    for (const Case& c : msgpack_cases) {
        EXPECT_EQ(read_keeping<quelm_serde::MsgpackReader>(c.input), c.expected) << c.name;
    }
    // A bignum that fits in 64 bits still becomes a plain integer: magnitude 01 00 is 256, so the
    // builder's big_integer path is never taken for it.
    const Case cbor_cases[] = {
        {"byte string", bytes({0x42, 0x00, 0xff}), str("bytes:00ff")},
        {"indefinite byte string", bytes({0x5f, 0x41, 0x01, 0x42, 0x02, 0x03, 0xff}), str("bytes:010203")},
        {"empty indefinite byte string", bytes({0x5f, 0xff}), str("bytes:")},
        {"bignum beyond 64 bits", bytes({0xc2, 0x49, 1, 0, 0, 0, 0, 0, 0, 0, 0}), str("big:010000000000000000")},
        {"negative bignum", bytes({0xc3, 0x49, 1, 0, 0, 0, 0, 0, 0, 0, 0}), str("big:-010000000000000000")},
        {"bignum within 64 bits", bytes({0xc2, 0x42, 0x01, 0x00}), u64(256)},
        {"major type 1 below the signed range", bytes({0x3b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
         str("big:-ffffffffffffffff")},
    };
    for (const Case& c : cbor_cases) {
        EXPECT_EQ(read_keeping<quelm_serde::CborReader>(c.input), c.expected) << c.name;
    }
}

// Numbers are indexed in order and strings are skipped: 1 is index 0, 18446744073709551616 (2^64,
// just past UINT64_MAX) is 1, 1e400 becomes null and takes no index, 2.5 is 2, and
// -99999999999999999999, below INT64_MIN, is 3.
TEST(decode_fault_test, wide_json_integers_are_kept_by_number_index) {
    const auto wide = quelm_serde::rewrite_wide_numbers(
        bytes_of(R"([1, "18446744073709551616", 18446744073709551616, 1e400, 2.5, -99999999999999999999])"));
    EXPECT_TRUE(wide.changed);
    // 1e400 becomes null, which is no number: the last integer is the fourth.
    ASSERT_EQ(wide.integers.size(), 2u);
    EXPECT_EQ(wide.integers[0], (std::pair<std::size_t, std::string>{1, "18446744073709551616"}));
    EXPECT_EQ(wide.integers[1], (std::pair<std::size_t, std::string>{3, "-99999999999999999999"}));
    // Every number here fits, and the quoted "x" is a string, so nothing is rewritten.
    EXPECT_FALSE(quelm_serde::rewrite_wide_numbers(bytes_of("[1, 2.5, \"x\"]")).changed);
}

}  // namespace
