// Builders: what a reader makes of the values it decodes. A reader walks
// the input, applies every acceptance rule, and hands each value to a
// builder; the builder decides what a value becomes. TreeBuilder makes the
// value tree; the Python binding has a builder of its own that makes
// Python objects directly, so both get exactly the same acceptance.
//
// A builder offers:
//   using Value;                       the result of one value
//   Value null(); Value boolean(bool);
//   Value from_u64(std::uint64_t);     integers >= 0
//   Value from_i64(std::int64_t);      negative integers
//   Value from_double(double);         NaN and the infinities give null
//   Value string(std::string_view);    valid UTF-8
//   std::optional<Value> bytes(std::span<const std::uint8_t>);
//                                      a byte string; nullopt when the
//                                      builder has no form for it
//   std::optional<Value> big_integer(bool negative, std::span<const std::uint8_t> magnitude);
//                                      n (or -1 - n when negative) for the
//                                      big-endian n, wider than 64 bits;
//                                      nullopt when it has no form
//   using Array; Array begin_array(std::size_t expected);
//                                      expected: the count, or unknown_count
//   void push(Array&, Value);          Value finish_array(Array);
//   using Map; Map begin_map(std::size_t expected);
//   void put(Map&, std::string_view key, Value);   the key is valid only
//                                                   during the call
//   Value finish_map(Map);             entries in ascending byte order of
//                                      their keys, the last of a repeated
//                                      key kept
// A builder may throw to abandon the decode.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serde/json_value.hpp"

namespace quelm_serde {

// A container's count when the input gives none (CBOR's indefinite lengths).
inline constexpr std::size_t unknown_count = static_cast<std::size_t>(-1);

// Room a builder makes ahead for a container's items, at most; more grows
// as items arrive. A count read from the input is only a claim: nested
// containers could each claim nearly the whole input, and room made for
// every claim up front would multiply the input's size by its depth.
inline constexpr std::size_t max_presized_items = 4096;

struct TreeBuilder {
    using Value = JsonValue;
    using Array = JsonArray;
    using Map = std::vector<JsonMember>;

    Value null() { return JsonValue::null(); }
    Value boolean(bool b) { return JsonValue::boolean(b); }
    Value from_u64(std::uint64_t u) { return JsonValue::from_u64(u); }
    Value from_i64(std::int64_t i) { return JsonValue::from_i64(i); }
    Value from_double(double d) { return JsonValue::from_double(d); }
    Value string(std::string_view s) { return JsonValue::string(std::string(s)); }
    // The tree holds neither: the Protocol Buffers and JSON outputs made
    // from it have no form for them.
    std::optional<Value> bytes(std::span<const std::uint8_t>) { return std::nullopt; }
    std::optional<Value> big_integer(bool, std::span<const std::uint8_t>) { return std::nullopt; }

    Array begin_array(std::size_t expected) {
        Array items;
        if (expected != unknown_count) items.reserve(std::min(expected, max_presized_items));
        return items;
    }
    void push(Array& items, Value v) { items.push_back(std::move(v)); }
    Value finish_array(Array items) { return JsonValue::array(std::move(items)); }

    Map begin_map(std::size_t expected) {
        Map members;
        if (expected != unknown_count) members.reserve(std::min(expected, max_presized_items));
        return members;
    }
    void put(Map& members, std::string_view key, Value v) {
        members.push_back(JsonMember{std::string(key), std::move(v)});
    }
    Value finish_map(Map members) { return JsonValue::object(JsonObject::from_members(std::move(members))); }
};

}  // namespace quelm_serde
