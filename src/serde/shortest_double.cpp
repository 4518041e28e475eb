#include "serde/shortest_double.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

// Dragonbox compiled into this file with its full table of cached powers:
// a conversion reads its power from the table, where the shared library's
// compressed table rebuilds it by multiplication on every call (about a
// third of the conversion's time). Hidden, so that it is called directly,
// not through the PLT as a symbol another library might interpose; the
// standard headers it uses come first, with their own visibility.
#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cwchar>
#include <exception>
#include <iterator>
#include <limits>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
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
constexpr auto pow10_table = [] {
    std::array<std::uint64_t, max_significand_digits> t{};
    for (int n = 0; n < max_significand_digits; ++n) t[static_cast<std::size_t>(n)] = pow10(n);
    return t;
}();

// Writes "e", a minus when negative, and the exponent of a number whose
// decimal point comes after `point` digits, at o + at; returns the position
// after it.
int put_exponent(char* o, int at, int point) noexcept {
    o[at++] = 'e';
    int e = point - 1;
    if (e < 0) {
        o[at++] = '-';
        e = -e;
    }
    return at + static_cast<int>(detail::write_unsigned(static_cast<std::uint64_t>(e), o + at));
}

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

// The layouts of write_shortest_double for a significand of at most eight
// digits (prices, rounded figures), from one word of digits: a shorter
// chain of multiplications than the seventeen-digit way.
char* put_short(std::uint64_t significand, int length, int point, char* o) noexcept {
    const std::uint64_t digits =
        eight_digits(static_cast<std::uint32_t>(significand * pow10_table[static_cast<std::size_t>(8 - length)]));
    if (length <= point && point <= 16) {
        // 1234e7 -> 12340000000.0 (the padding gives the first zeros)
        std::memcpy(o, &digits, 8);
        std::memset(o + 8, '0', 8);
        o[point] = '.';
        o[point + 1] = '0';
        return o + point + 2;
    }
    if (0 < point && point <= 16) {
        // 1234e-2 -> 12.34
        const std::uint64_t tail = digits >> (8 * point);
        std::memcpy(o, &digits, 8);
        std::memcpy(o + point + 1, &tail, 8);
        o[point] = '.';
        return o + length + 1;
    }
    if (-5 < point && point <= 0) {
        // 1234e-6 -> 0.001234
        std::memcpy(o, "0.00000", 8);
        std::memcpy(o + 2 - point, &digits, 8);
        return o + 2 - point + length;
    }
    // 1e30, 1.234e33, 1e-7
    o[0] = static_cast<char>(digits);
    int at = 1;
    if (length > 1) {
        const std::uint64_t after_first = digits >> 8;
        o[1] = '.';
        std::memcpy(o + 2, &after_first, 8);
        at = length + 1;
    }
    return o + put_exponent(o, at, point);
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
    if (length <= 8) return static_cast<std::size_t>(put_short(decimal.significand, length, point, o) - out);
    // The digits padded with zeros to seventeen: the first digit, then two
    // words of eight, and the sixteen after the first as one 128-bit value
    // (its lowest byte the second digit).
    const std::uint64_t padded = decimal.significand * pow10_table[max_significand_digits - length];
    // Split by 10^8 first: the last eight digits are ready after one
    // 64-bit division, the first nine then divide in 32 bits.
    const auto first_nine = static_cast<std::uint32_t>(padded / ten_to_8);
    const std::uint64_t last = eight_digits(static_cast<std::uint32_t>(padded % ten_to_8));
    const auto first = static_cast<char>('0' + first_nine / ten_to_8);
    const std::uint64_t middle = eight_digits(static_cast<std::uint32_t>(first_nine % ten_to_8));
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
    return static_cast<std::size_t>(o + put_exponent(o, at, point) - out);
}

}  // namespace quelm_serde
