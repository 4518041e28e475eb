// Short builders for value trees and byte strings in the serde tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "serde/buffer_pool.hpp"
#include "serde/json_value.hpp"

namespace quelm_serde {

// Test failures print the tree, not its raw bytes.
inline void PrintTo(const JsonValue& value, std::ostream* os) { *os << debug_string(value); }

}  // namespace quelm_serde

namespace serde_test {

using quelm_serde::JsonArray;
using quelm_serde::JsonObject;
using quelm_serde::JsonValue;

// u64 and i64 keep integer kinds apart from dbl, which the encoders write differently: for
// example, msgpack writes cc c8 for u64(200) but cb … for a double.
inline JsonValue null() { return JsonValue::null(); }
inline JsonValue boolean(bool b) { return JsonValue::boolean(b); }
inline JsonValue u64(std::uint64_t u) { return JsonValue::from_u64(u); }
inline JsonValue i64(std::int64_t i) { return JsonValue::from_i64(i); }
inline JsonValue dbl(double d) { return JsonValue::from_double(d); }
inline JsonValue str(std::string s) { return JsonValue::string(std::move(s)); }
inline JsonValue arr(std::initializer_list<JsonValue> items) { return JsonValue::array(JsonArray(items)); }
// Members are inserted one by one in list order; the order they are written in is left to the
// encoders.
inline JsonValue obj(std::initializer_list<std::pair<std::string, JsonValue>> members) {
    JsonObject object;
    for (const auto& [key, value] : members) object.insert(key, value);
    return JsonValue::object(std::move(object));
}

using Bytes = quelm_serde::ByteVector;

// Taking int lets brace lists mix literals such as 'a' and 0xff; each value is cast to its low 8
// bits.
inline Bytes bytes(std::initializer_list<int> list) {
    Bytes out;
    for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes lowercase hex pairs separated by single spaces, so {0xcc, 0xc8} gives "cc c8" and empty
// data gives "". Because it takes a span, ByteVectors and their first(n) slices both work.
inline std::string hex(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

}  // namespace serde_test
