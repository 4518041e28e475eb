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

}  // namespace
