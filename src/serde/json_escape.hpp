// Word-at-a-time checks for the bytes a JSON string must escape: quotation
// mark, backslash and the controls below U+0020.
#pragma once

#include <cstdint>
#include <cstring>

namespace quelm_serde::detail {

inline constexpr std::uint64_t ones = 0x0101010101010101ull;
inline constexpr std::uint64_t highs = 0x8080808080808080ull;

// High bit set in the lowest byte of w that needs an escape (bits above
// it may be set spuriously by borrows, so only the lowest one counts).
inline std::uint64_t escape_mask(std::uint64_t w) noexcept {
    const std::uint64_t control = (w - ones * 0x20) & ~w;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    return (control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

template <class T>
inline T load(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
inline void store(std::uint8_t* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// Copies a text of fewer than eight bytes to o when none needs an escape,
// with two overlapping loads and stores (no copy of a varying length, and
// no narrow stores read back as a word, which stalls). False when one does.
inline bool copy_short_clean(const std::uint8_t* p, std::size_t n, std::uint8_t* o) noexcept {
    constexpr std::uint64_t pad = ones * 'a';
    if (n >= 4) {
        const std::uint32_t head = load<std::uint32_t>(p);
        const std::uint32_t tail = load<std::uint32_t>(p + n - 4);
        if (escape_mask((pad << 32) | head) != 0 || escape_mask((pad << 32) | tail) != 0) return false;
        store(o, head);
        store(o + n - 4, tail);
        return true;
    }
    if (n >= 2) {
        const std::uint16_t head = load<std::uint16_t>(p);
        const std::uint16_t tail = load<std::uint16_t>(p + n - 2);
        if (escape_mask((pad << 16) | head) != 0 || escape_mask((pad << 16) | tail) != 0) return false;
        store(o, head);
        store(o + n - 2, tail);
        return true;
    }
    if (n == 1) {
        if (escape_mask((pad << 8) | *p) != 0) return false;
        *o = *p;
    }
    return true;
}

}  // namespace quelm_serde::detail
