/*
 * Checks SerdeEngine's pool of reusable byte buffers: PooledBuffer handles hand them out, and
 * destroying a handle gives the buffer back. Further tests cover the serializers that write into
 * those buffers and the deserializers chosen per SerdeFormat. Pool use is read through pool_size
 * as scopes close, and buffer data pointers show when the same storage is lent again. The last
 * test covers KeptLoan, a scoped loan of one buffer the engine keeps and counts as idle only while
 * it is not lent.
 */
#include "serde/serde_engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::PooledBuffer;
using quelm_serde::SerdeEngine;

// The first acquire creates a buffer that returns as one idle buffer. Then 65 buffers are held at
// once: the idle one plus 64 new. When all 65 come back, the pool keeps 64, so one is not kept.
TEST(serde_engine_test, pool_starts_empty_and_keeps_given_back_buffers) {
    SerdeEngine engine;
    EXPECT_EQ(engine.pool_size(), 0u);
    { PooledBuffer buffer = engine.pool_acquire(); EXPECT_EQ(buffer.size_class(), 0u); }
    EXPECT_EQ(engine.pool_size(), 1u);
    {
        std::vector<PooledBuffer> held;
        for (int i = 0; i < 65; ++i) held.push_back(engine.pool_acquire());
    }
    EXPECT_EQ(engine.pool_size(), 64u);
}

TEST(serde_engine_test, serialize_msgpack_writes_into_a_pooled_buffer) {
    SerdeEngine engine;
    // Records the storage address so the next call can be shown to reuse it.
    const std::uint8_t* reused;
    {
        PooledBuffer first = engine.serialize_msgpack(u64(200));
        EXPECT_EQ(hex(first.view()), "cc c8");
        EXPECT_EQ(first.size_class(), 0u);
        reused = first.bytes().data();
    }
    // The next call takes the same buffer back, emptied.
    PooledBuffer second = engine.serialize_msgpack(i64(-200));
    // The same data pointer shows the returned buffer was taken back and cleared. Here cc c8 is
    // 200, and d1 ff 38 is -200 as int 16.
    EXPECT_EQ(second.bytes().data(), reused);
    EXPECT_EQ(hex(second.view()), "d1 ff 38");
}

// A JSON object read with its keys out of order is written with them sorted.
TEST(serde_engine_test, json_to_msgpack_writes_keys_in_byte_order) {
    SerdeEngine engine;
    // The JSON text has b before a, and the msgpack output puts key "a" (a1 61) with value 02
    // first.
    const std::optional<JsonValue> value = engine.deserialize_json(bytes_of(R"({"b":1,"a":2})"));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(hex(engine.serialize_msgpack(*value).view()), "82 a1 61 02 a1 62 01");
}

TEST(serde_engine_test, msgpack_round_trip_through_the_engine) {
    SerdeEngine engine;
    const JsonValue value = obj({{"list", arr({u64(1), i64(-1), dbl(1.0), str("x")})}, {"none", null()}});
    PooledBuffer encoded = engine.serialize_msgpack(value);
    EXPECT_EQ(engine.deserialize_msgpack(encoded.view()), value);
    // Empty input gives no value for msgpack and JSON, unlike protobuf, where it means null.
    EXPECT_EQ(engine.deserialize_msgpack(Bytes{}), std::nullopt);
    EXPECT_EQ(engine.deserialize_json(Bytes{}), std::nullopt);
}

// When expected holds no value, the input must be refused for that format.
struct FormatCase {
    const char* name;
    quelm_serde::SerdeFormat format;
    Bytes input;
    std::optional<JsonValue> expected;
};

// Each format goes to its own decoder: the same one-element array in four
// encodings, and zero bytes, which only Protocol Buffers accepts (null).
TEST(serde_engine_test, deserialize_dispatches_on_the_format) {
    using quelm_serde::SerdeFormat;
    // Worked bytes: msgpack 91 and CBOR 81 each mean an array of one, followed by the integer 1.
    // The protobuf case is list field 6 holding one Value whose field 2 is 1.0. MsgPack and CBOR
    // read one item and stop, while JSON refuses extra text. The msgpack bin (c4) and CBOR byte
    // string (40) inputs are refused.
    const FormatCase cases[] = {
        {"json", SerdeFormat::Json, bytes_of("[1]"), arr({u64(1)})},
        {"msgpack", SerdeFormat::MsgPack, bytes({0x91, 0x01}), arr({u64(1)})},
        {"cbor", SerdeFormat::Cbor, bytes({0x81, 0x01}), arr({u64(1)})},
        {"protobuf", SerdeFormat::Protobuf, bytes({0x32, 0x0b, 0x0a, 0x09, 0x11, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f}),
         arr({dbl(1.0)})},
        {"json reads no msgpack", SerdeFormat::Json, bytes({0x91, 0x01}), std::nullopt},
        {"msgpack ignores trailing bytes", SerdeFormat::MsgPack, bytes({0x01, 0x02}), u64(1)},
        {"cbor ignores trailing bytes", SerdeFormat::Cbor, bytes({0x01, 0x02}), u64(1)},
        {"json refuses trailing bytes", SerdeFormat::Json, bytes_of("[1] x"), std::nullopt},
        {"empty json", SerdeFormat::Json, Bytes{}, std::nullopt},
        {"empty msgpack", SerdeFormat::MsgPack, Bytes{}, std::nullopt},
        {"empty cbor", SerdeFormat::Cbor, Bytes{}, std::nullopt},
        {"empty protobuf is null", SerdeFormat::Protobuf, Bytes{}, null()},
        {"msgpack bin", SerdeFormat::MsgPack, bytes({0xc4, 0x00}), std::nullopt},
        {"cbor byte string", SerdeFormat::Cbor, bytes({0x40}), std::nullopt},
    };
    // A const engine shows that deserialize can be called without changing the engine.
    const SerdeEngine engine;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(engine.deserialize(c.input, c.format), c.expected);
    }
}

TEST(serde_engine_test, serialize_protobuf_writes_into_a_pooled_buffer) {
    SerdeEngine engine;
    {
        // A new buffer is created for this call, then it returns to the pool when the scope ends,
        // so the count is 1.
        PooledBuffer buffer = engine.serialize_protobuf(null());
        EXPECT_EQ(buffer.size_class(), 0u);
        EXPECT_EQ(hex(buffer.view()), "08 00");
    }
    EXPECT_EQ(engine.pool_size(), 1u);
    // five takes the one idle buffer, so the pool is empty while five is held. The integer 5
    // decodes back as the double 5.0.
    PooledBuffer five = engine.serialize_protobuf(u64(5));
    EXPECT_EQ(hex(five.view()), "11 00 00 00 00 00 00 14 40");
    EXPECT_EQ(engine.deserialize_protobuf(five.view()), dbl(5.0));
    EXPECT_EQ(engine.pool_size(), 0u);
}

// The kept buffer: lent again and again, empty each time, counted as idle
// only while not lent; a loan nested in another gets a buffer of its own,
// and pool_acquire hands the kept one out when it is idle.
TEST(serde_engine_test, kept_buffer_is_lent_again_and_counted_while_idle) {
    SerdeEngine engine;
    const std::uint8_t* kept = nullptr;
    {
        // While outer holds the kept buffer, pool_size does not count it.
        SerdeEngine::KeptLoan outer(engine);
        outer.bytes().push_back(1);
        kept = outer.bytes().data();
        EXPECT_EQ(engine.pool_size(), 0u);
        {
            // A loan taken while outer is held gets a separate empty buffer. When it ends, that
            // buffer joins the pool (count 1), and outer's byte stays in place.
            SerdeEngine::KeptLoan nested(engine);
            EXPECT_TRUE(nested.bytes().empty());
            EXPECT_NE(&nested.bytes(), &outer.bytes());
        }
        EXPECT_EQ(engine.pool_size(), 1u);
        EXPECT_EQ(outer.bytes().size(), 1u);
    }
    // With outer ended, the kept buffer is idle and counted too, which makes 2.
    EXPECT_EQ(engine.pool_size(), 2u);
    {
        // The kept storage is lent again, emptied of the byte pushed earlier.
        SerdeEngine::KeptLoan again(engine);
        EXPECT_TRUE(again.bytes().empty());
        EXPECT_EQ(again.bytes().data(), kept);
    }
    // pool_acquire hands out the idle kept buffer, leaving only the nested loan's buffer counted.
    PooledBuffer handed = engine.pool_acquire();
    EXPECT_EQ(handed.bytes().data(), kept);
    EXPECT_EQ(engine.pool_size(), 1u);
}

}  // namespace
