#include "serde/serde_engine.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::PooledBuffer;
using quelm_serde::SerdeEngine;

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
    const std::uint8_t* reused;
    {
        PooledBuffer first = engine.serialize_msgpack(u64(200));
        EXPECT_EQ(hex(first.view()), "cc c8");
        EXPECT_EQ(first.size_class(), 0u);
        reused = first.bytes().data();
    }
    // The next call takes the same buffer back, emptied.
    PooledBuffer second = engine.serialize_msgpack(i64(-200));
    EXPECT_EQ(second.bytes().data(), reused);
    EXPECT_EQ(hex(second.view()), "d1 ff 38");
}

// A JSON object read with its keys out of order is written with them sorted.
TEST(serde_engine_test, json_to_msgpack_writes_keys_in_byte_order) {
    SerdeEngine engine;
    const std::optional<JsonValue> value = engine.deserialize_json(bytes_of(R"({"b":1,"a":2})"));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(hex(engine.serialize_msgpack(*value).view()), "82 a1 61 02 a1 62 01");
}

TEST(serde_engine_test, msgpack_round_trip_through_the_engine) {
    SerdeEngine engine;
    const JsonValue value = obj({{"list", arr({u64(1), i64(-1), dbl(1.0), str("x")})}, {"none", null()}});
    PooledBuffer encoded = engine.serialize_msgpack(value);
    EXPECT_EQ(engine.deserialize_msgpack(encoded.view()), value);
    EXPECT_EQ(engine.deserialize_msgpack(Bytes{}), std::nullopt);
    EXPECT_EQ(engine.deserialize_json(Bytes{}), std::nullopt);
}

}  // namespace
