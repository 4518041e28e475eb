// PythonBuilder: the builder (see serde/value_builder.hpp) that makes
// Python objects straight from a reader, with the results the value tree
// and its conversion would give: dict entries in ascending byte order of
// their keys (the last of a repeated key kept), int for integers, float
// for other numbers, None for null and for non-finite numbers; bytes for
// byte strings and int for integers of any width.
//
// Object entries wait on one stack shared by every map being built, their
// keys copied into one arena, until their map is finished. Throws
// PythonError when CPython fails (out of memory).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/serde/key_cache.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/value_builder.hpp"

namespace quelm_binding {

class PythonBuilder {
public:
    struct Member {
        // The key's first eight bytes, big-endian and zero-padded: most
        // comparisons while sorting end here.
        std::uint64_t prefix;
        std::size_t key_at;
        std::size_t key_size;
        PyRef value;
    };
    // What the builder keeps from call to call: its stack and arena.
    struct Scratch {
        std::vector<Member> members;
        std::string keys;
    };

    using Value = PyRef;
    struct Array {
        PyRef list;
        Py_ssize_t next = 0;
        // Slots made ahead (see max_presized_items); items past them are
        // appended.
        Py_ssize_t presized = 0;
    };
    struct Map {
        std::size_t base;
        std::size_t keys_base;
    };

    PythonBuilder(KeyCache& keys, Scratch& scratch) noexcept : key_cache_(keys), s_(scratch) {}
    PythonBuilder(const PythonBuilder&) = delete;
    PythonBuilder& operator=(const PythonBuilder&) = delete;
    // Releases the values of maps a failed decode left half-built.
    ~PythonBuilder();

    Value null() { return PyRef::borrow(Py_None); }
    Value boolean(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }
    Value from_u64(std::uint64_t u) { return PyRef::check(PyLong_FromUnsignedLongLong(u)); }
    Value from_i64(std::int64_t i) { return PyRef::check(PyLong_FromLongLong(i)); }
    Value from_double(double d) {
        if (!std::isfinite(d)) return null();
        return PyRef::check(PyFloat_FromDouble(d));
    }
    Value string(std::string_view s) { return str_from_utf8(s); }
    std::optional<Value> bytes(std::span<const std::uint8_t> data) {
        return PyRef::check(
            PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()), static_cast<Py_ssize_t>(data.size())));
    }
    std::optional<Value> big_integer(bool negative, std::span<const std::uint8_t> magnitude);

    Array begin_array(std::size_t expected);
    void push(Array& array, Value v);
    Value finish_array(Array array);

    Map begin_map(std::size_t) { return Map{s_.members.size(), s_.keys.size()}; }
    // Keys go into the arena followed by eight zero bytes, which the key
    // cache's word-at-a-time comparison reads.
    void put(Map&, std::string_view key, Value v) {
        s_.members.push_back(Member{key_prefix(key), s_.keys.size(), key.size(), std::move(v)});
        s_.keys.append(key);
        s_.keys.append(8, '\0');
    }
    Value finish_map(Map map);

private:
    // The first eight bytes of `key`, zero-padded and big-endian, read with
    // loads that stay inside the key (overlapping for short ones, which
    // avoids copying a varying length and reading it back as a word).
    static std::uint64_t key_prefix(std::string_view key) noexcept {
        const auto* p = reinterpret_cast<const unsigned char*>(key.data());
        const std::size_t n = key.size();
        std::uint64_t word = 0;
        if (n >= 8) {
            std::memcpy(&word, p, 8);
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, p, 4);
            std::memcpy(&tail, p + n - 4, 4);
            word = head | (static_cast<std::uint64_t>(tail) << (8 * (n - 4)));
        } else if (n >= 2) {
            std::uint16_t head, tail;
            std::memcpy(&head, p, 2);
            std::memcpy(&tail, p + n - 2, 2);
            word = head | (static_cast<std::uint64_t>(tail) << (8 * (n - 2)));
        } else if (n == 1) {
            word = p[0];
        }
        return __builtin_bswap64(word);
    }

    KeyCache& key_cache_;
    Scratch& s_;
};

}  // namespace quelm_binding
