// Decimal digits of unsigned integers, two at a time from a table; the
// writers' replacement for the general-purpose conversions on hot paths.
#pragma once

#include <cstdint>
#include <cstring>

namespace quelm_serde::detail {

inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline int decimal_length(std::uint64_t v) noexcept {
    static constexpr std::uint64_t powers[] = {
        1ull, 10ull, 100ull, 1000ull, 10000ull, 100000ull, 1000000ull, 10000000ull, 100000000ull,
        1000000000ull, 10000000000ull, 100000000000ull, 1000000000000ull, 10000000000000ull,
        100000000000000ull, 1000000000000000ull, 10000000000000000ull, 100000000000000000ull,
        1000000000000000000ull, 10000000000000000000ull};
    // log10 from the bit length (1233/4096 ~ log10(2)), then one compare.
    // Setting the low bit never changes the count (powers of ten are even)
    // and makes 0 count as the one digit it is written with.
    v |= 1;
    const int guess = ((64 - __builtin_clzll(v)) * 1233) >> 12;
    return guess + (v >= powers[guess] ? 1 : 0);
}

// Writes the `length` digits of v ending just before `end`.
inline void write_digits_backwards(std::uint64_t v, char* end) noexcept {
    // Eight digits at a time in 32-bit arithmetic, which is cheaper than
    // dividing the 64-bit value by 100 over and over.
    while (v >= 100000000) {
        auto low = static_cast<std::uint32_t>(v % 100000000);
        v /= 100000000;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t pair = low % 100;
            low /= 100;
            end -= 2;
            std::memcpy(end, digit_pairs + 2 * pair, 2);
        }
    }
    auto small = static_cast<std::uint32_t>(v);
    while (small >= 100) {
        const std::uint32_t pair = small % 100;
        small /= 100;
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * pair, 2);
    }
    if (small >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + 2 * small, 2);
    } else {
        *--end = static_cast<char>('0' + small);
    }
}

// Writes v at out; returns the number of chars.
inline std::size_t write_unsigned(std::uint64_t v, char* out) noexcept {
    const int length = decimal_length(v);
    write_digits_backwards(v, out + length);
    return static_cast<std::size_t>(length);
}

inline std::size_t write_signed(std::int64_t v, char* out) noexcept {
    if (v >= 0) return write_unsigned(static_cast<std::uint64_t>(v), out);
    *out = '-';
    return 1 + write_unsigned(0 - static_cast<std::uint64_t>(v), out + 1);
}

}  // namespace quelm_serde::detail
