/*
 * Checks JsonValue's invariants directly, without a decoder: which kind and number form each
 * constructor gives, how object keys are ordered and repeats resolved, and that equality and
 * debug_string cover the whole tree. Numbers of 0 or more are held as unsigned whatever built
 * them, NaN and the infinities turn into null, and objects keep members sorted by key bytes both
 * on insert and when built from a list of members.
 */
#include "serde/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "serde_test_util.hpp"

namespace {

using namespace serde_test;
using quelm_serde::JsonKind;
using quelm_serde::JsonMember;
using quelm_serde::NumberKind;

// Lists an object's keys in the order its iteration yields them, which the order tests compare
// against the sorted expectation.
std::vector<std::string> keys_of(const JsonValue& value) {
    std::vector<std::string> keys;
    for (const JsonMember& member : value.as_object()) keys.push_back(member.key);
    return keys;
}

// number_kind is checked only when kind is Number, so for the NaN and infinity rows it is never
// read.
struct NumberCase {
    const char* name;
    JsonValue value;
    JsonKind kind;
    NumberKind number_kind;
};

// Integers >= 0 are always unsigned, however they were made; NaN and the
// infinities cannot be held and give null; an integral double stays a double.
TEST(json_value_test, numbers_keep_their_representation_invariants) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    const NumberCase cases[] = {
        {"u64 zero", u64(0), JsonKind::Number, NumberKind::Unsigned},
        {"u64 max", u64(UINT64_MAX), JsonKind::Number, NumberKind::Unsigned},
        {"i64 zero", i64(0), JsonKind::Number, NumberKind::Unsigned},
        {"i64 positive", i64(42), JsonKind::Number, NumberKind::Unsigned},
        {"i64 max", i64(INT64_MAX), JsonKind::Number, NumberKind::Unsigned},
        {"i64 minus one", i64(-1), JsonKind::Number, NumberKind::Signed},
        {"i64 min", i64(INT64_MIN), JsonKind::Number, NumberKind::Signed},
        {"integral double", dbl(1.0), JsonKind::Number, NumberKind::Double},
        {"negative zero", dbl(-0.0), JsonKind::Number, NumberKind::Double},
        {"nan", dbl(std::nan("")), JsonKind::Null, NumberKind::Double},
        {"inf", dbl(inf), JsonKind::Null, NumberKind::Double},
        {"minus inf", dbl(-inf), JsonKind::Null, NumberKind::Double},
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.value.kind(), c.kind);
        if (c.kind == JsonKind::Number) {
            EXPECT_EQ(c.value.number_kind(), c.number_kind);
        }
    }
    // A non-negative i64 is held as unsigned, so as_u64 reads it; a negative one stays signed and
    // reads back through as_i64.
    EXPECT_EQ(i64(7).as_u64(), 7u);
    EXPECT_EQ(i64(-7).as_i64(), -7);
    EXPECT_EQ(dbl(1.0).as_double(), 1.0);
    // An integral double is not equal to the same integer held as unsigned, checked in both
    // orders, so equality also compares number form.
    EXPECT_NE(dbl(1.0), u64(1));
    EXPECT_NE(u64(1), dbl(1.0));
}

TEST(json_value_test, kinds_of_each_constructor) {
    EXPECT_EQ(JsonValue().kind(), JsonKind::Null);
    EXPECT_TRUE(null().is_null());
    EXPECT_EQ(boolean(false).kind(), JsonKind::Bool);
    EXPECT_FALSE(boolean(false).as_bool());
    EXPECT_EQ(str("x").kind(), JsonKind::String);
    EXPECT_EQ(str("x").as_string(), "x");
    EXPECT_EQ(arr({null()}).kind(), JsonKind::Array);
    EXPECT_EQ(obj({}).kind(), JsonKind::Object);
}

struct OrderCase {
    const char* name;
    std::vector<std::string> inserted;
    std::vector<std::string> expected;
};

// Keys are kept in ascending byte order whatever the insertion order; bytes
// above 0x7f sort after ASCII (unsigned comparison).
TEST(json_value_test, object_keys_are_kept_in_ascending_byte_order) {
    // A key sorts before any longer key it begins, so the empty key comes first; 'B' and 'Z'
    // precede 'a' as their ASCII codes do; and 0x7f comes before the lead byte 0xc3 only because
    // bytes compare unsigned.
    const OrderCase cases[] = {
        {"reverse", {"c", "b", "a"}, {"a", "b", "c"}},
        {"already sorted", {"a", "b", "c"}, {"a", "b", "c"}},
        {"prefix first", {"ab", "a", "abc", ""}, {"", "a", "ab", "abc"}},
        {"upper before lower", {"a", "B", "Z", "b"}, {"B", "Z", "a", "b"}},
        {"utf-8 after ascii", {"\xc3\xa9", "z", "\x7f"}, {"z", "\x7f", "\xc3\xa9"}},
        {"middle insert", {"a", "e", "c", "d", "b"}, {"a", "b", "c", "d", "e"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        JsonObject object;
        // Each key's value is its insertion index, so the lookups below show values stayed with
        // their keys after sorting.
        for (std::size_t i = 0; i < c.inserted.size(); ++i) object.insert(c.inserted[i], u64(i));
        const JsonValue value = JsonValue::object(std::move(object));
        EXPECT_EQ(keys_of(value), c.expected);
        for (std::size_t i = 0; i < c.inserted.size(); ++i) {
            const JsonValue* found = value.as_object().find(c.inserted[i]);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(*found, u64(i));
        }
    }
}

TEST(json_value_test, inserting_an_existing_key_replaces_its_value) {
    JsonObject object;
    object.insert("b", u64(1));
    object.insert("a", u64(2));
    // Re-inserting b and a replaces their values in place, so the size stays 2, and a key never
    // inserted finds nullptr.
    object.insert("b", str("later"));
    object.insert("a", null());
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(*object.find("a"), null());
    EXPECT_EQ(*object.find("b"), str("later"));
    EXPECT_EQ(object.find("c"), nullptr);
}

struct MembersCase {
    const char* name;
    std::vector<std::pair<std::string, int>> members;
    std::vector<std::pair<std::string, int>> expected;
};

// Built from entries in any order: sorted, and of a repeated key the last
// entry stays, wherever the repeats stand.
TEST(json_value_test, object_from_members_sorts_and_keeps_the_last_repeat) {
    // In "repeat apart", k gets 1, 2 and then 4 and the last wins, giving a 0, k 4, z 3 in key
    // order.
    const MembersCase cases[] = {
        {"empty", {}, {}},
        {"sorted", {{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 2}}},
        {"reversed", {{"b", 1}, {"a", 2}}, {{"a", 2}, {"b", 1}}},
        {"repeat adjacent", {{"k", 1}, {"k", 2}}, {{"k", 2}}},
        {"repeat apart", {{"k", 1}, {"a", 0}, {"k", 2}, {"z", 3}, {"k", 4}}, {{"a", 0}, {"k", 4}, {"z", 3}}},
        {"repeat of the first key last", {{"a", 1}, {"b", 2}, {"c", 3}, {"a", 9}}, {{"a", 9}, {"b", 2}, {"c", 3}}},
        {"every key repeated", {{"y", 1}, {"x", 2}, {"y", 3}, {"x", 4}}, {{"x", 4}, {"y", 3}}},
    };
    for (const MembersCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<JsonMember> members;
        // Each n becomes an unsigned value so the check can read it back with as_u64.
        for (const auto& [key, n] : c.members) members.push_back({key, u64(static_cast<std::uint64_t>(n))});
        const JsonObject object = JsonObject::from_members(std::move(members));
        std::vector<std::pair<std::string, int>> got;
        for (const JsonMember& member : object) got.emplace_back(member.key, static_cast<int>(member.value.as_u64()));
        EXPECT_EQ(got, c.expected);
    }
}

TEST(json_value_test, equality_compares_the_whole_tree) {
    // a and same list their members in different orders yet compare equal because objects sort
    // their keys, while other differs only deep inside the list.
    const JsonValue a = obj({{"list", arr({u64(1), i64(-2), dbl(0.5), str("s")})}, {"flag", boolean(true)}});
    const JsonValue same = obj({{"flag", boolean(true)}, {"list", arr({u64(1), i64(-2), dbl(0.5), str("s")})}});
    const JsonValue other = obj({{"flag", boolean(true)}, {"list", arr({u64(1), i64(-2), dbl(0.5), str("t")})}});
    EXPECT_EQ(a, same);
    EXPECT_NE(a, other);
    // debug_string prints keys sorted and tags each number with its form: u for unsigned, i for
    // signed, d for double.
    EXPECT_EQ(quelm_serde::debug_string(a), "{\"flag\":true,\"list\":[1u,-2i,0.5d,\"s\"]}");
}

}  // namespace
