#include "serde/shortest_double.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

// Dragonbox compiled into this file with its full table of cached powers:
// a conversion reads its power from the table, where the shared library's
// compressed table rebuilds it by multiplication on every call (about a
// third of the conversion's time).
// Hidden, so the call is direct (or inlined), not through the PLT as a
// symbol another library might interpose.
#define FMT_HEADER_ONLY 1
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
// Not the shared library's exported declarations, which are visible.
#undef FMT_SHARED
#pragma GCC visibility push(hidden)
#include <fmt/format.h>
#pragma GCC visibility pop

#include "serde/decimal_digits.hpp"

namespace quelm_serde {

namespace {

// Dragonbox's significand has at most this many digits.
constexpr int max_significand_digits = 17;

constexpr std::uint64_t pow10(int n) noexcept {
    std::uint64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}
constexpr std::uint64_t ten_to_8 = pow10(8);
constexpr std::uint64_t ten_to_16 = pow10(16);
constexpr auto pow10_table = [] {
    std::array<std::uint64_t, max_significand_digits> t{};
    for (int n = 0; n < max_significand_digits; ++n) t[static_cast<std::size_t>(n)] = pow10(n);
    return t;
}();

// The eight decimal digits of v < 10^8 (leading zeros included) as the
// ASCII bytes of a word, the first digit in its lowest byte: split into
// halves, quarters and digits in parallel lanes of the word.
inline std::uint64_t eight_digits(std::uint32_t v) noexcept {
    std::uint64_t lanes = (v / 10000) | (static_cast<std::uint64_t>(v % 10000) << 32);
    // Each 32-bit lane (< 10^4) by 100: 10486 / 2^20 rounds right below 43699.
    const std::uint64_t hundreds = ((lanes * 10486) >> 20) & 0x0000007F0000007Full;
    lanes = hundreds | ((lanes - hundreds * 100) << 16);
    // Each 16-bit lane (< 100) by 10: 103 / 2^10 rounds right below 179.
    const std::uint64_t tens = ((lanes * 103) >> 10) & 0x000F000F000F000Full;
    lanes = tens | ((lanes - tens * 10) << 8);
    return lanes + 0x3030303030303030ull;
}

}  // namespace

std::size_t write_shortest_double(double d, char* out) noexcept {
    // The sign without a branch: random signs would mispredict half the time.
    *out = '-';
    char* o = out + static_cast<int>(std::signbit(d));
    d = std::fabs(d);
    if (d == 0.0) {
        std::memcpy(o, "0.0", 3);
        return static_cast<std::size_t>(o + 3 - out);
    }
    // fmt's shortest round-trip conversion (Dragonbox) gives the digits and
    // the exponent; only their layout is ours. The digits are made in
    // registers and only ever stored, never read back: a wide read of
    // narrow stores would stall.
    const auto decimal = fmt::detail::dragonbox::to_decimal(d);
    const int length = detail::decimal_length(decimal.significand);
    // The value is 0.digits × 10^point.
    const int point = decimal.exponent + length;
    // The digits padded with zeros to seventeen: the first digit, then two
    // words of eight, and the sixteen after the first as one 128-bit value
    // (its lowest byte the second digit).
    const std::uint64_t padded = decimal.significand * pow10_table[max_significand_digits - length];
    const auto first = static_cast<char>('0' + padded / ten_to_16);
    const std::uint64_t rest = padded % ten_to_16;
    const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(rest / ten_to_8));
    const std::uint64_t last = eight_digits(static_cast<std::uint32_t>(rest % ten_to_8));
    const auto put17 = [&](char* at) {
        at[0] = first;
        std::memcpy(at + 1, &middle, 8);
        std::memcpy(at + 9, &last, 8);
    };

    if (length <= point && point <= 16) {
        // 1234e7 -> 12340000000.0 (the padding gives the zeros)
        put17(o);
        o[point] = '.';
        o[point + 1] = '0';
        return static_cast<std::size_t>(o + point + 2 - out);
    }
    if (0 < point && point <= 16) {
        // 1234e-2 -> 12.34: the digits from `point` on, shifted down as
        // one value, stored again one place on.
        put17(o);
        o[point] = '.';
        const unsigned __int128 after_first = (static_cast<unsigned __int128>(last) << 64) | middle;
        const unsigned __int128 tail = after_first >> (8 * (point - 1));
        std::memcpy(o + point + 1, &tail, 16);
        return static_cast<std::size_t>(o + length + 1 - out);
    }
    if (-5 < point && point <= 0) {
        // 1234e-6 -> 0.001234
        std::memcpy(o, "0.00000", 8);
        char* at = o + 2 - point;
        put17(at);
        return static_cast<std::size_t>(at + length - out);
    }
    // 1e30, 1.234e33, 1e-7
    o[0] = first;
    int at = 1;
    if (length > 1) {
        o[1] = '.';
        std::memcpy(o + 2, &middle, 8);
        std::memcpy(o + 10, &last, 8);
        at = length + 1;
    }
    o[at++] = 'e';
    int e = point - 1;
    if (e < 0) {
        o[at++] = '-';
        e = -e;
    }
    at += static_cast<int>(detail::write_unsigned(static_cast<std::uint64_t>(e), o + at));
    return static_cast<std::size_t>(o + at - out);
}

}  // namespace quelm_serde
