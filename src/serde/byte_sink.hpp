// Appending to an output buffer: the small helpers every writer shares.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "serde/buffer_pool.hpp"

namespace quelm_serde::detail {

inline void put_byte(ByteVector& out, std::uint8_t b) { out.push_back(b); }

inline void put_bytes(ByteVector& out, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), p, p + size);
}

inline void put_text(ByteVector& out, std::string_view text) { put_bytes(out, text.data(), text.size()); }

// `count` big-endian bytes of v (its low bytes).
inline void put_big_endian(ByteVector& out, std::uint64_t v, int count) {
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(count));
    for (int i = count - 1; i >= 0; --i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

// A marker byte followed by `count` big-endian bytes, in one growth.
inline void put_marked(ByteVector& out, std::uint8_t marker, std::uint64_t v, int count) {
    const std::size_t at = out.size();
    out.resize(at + 1 + static_cast<std::size_t>(count));
    out[at] = marker;
    for (int i = count; i >= 1; --i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

}  // namespace quelm_serde::detail
