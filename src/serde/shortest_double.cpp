#include "serde/shortest_double.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

// Dragonbox compiled into this file with its full table of cached powers:
// a conversion reads its power from the table, where the shared library's
// compressed table rebuilds it by multiplication on every call (about a
// third of the conversion's time).
#define FMT_HEADER_ONLY 1
#define FMT_USE_FULL_CACHE_DRAGONBOX 1
#include <fmt/format.h>

#include "serde/decimal_digits.hpp"

namespace quelm_serde {

namespace {

// Fixed-size copies compile to a few vector moves, where a copy of a
// varying length would be a library call.
inline void copy16(char* to, const char* from) noexcept { std::memcpy(to, from, 16); }

}  // namespace

std::size_t write_shortest_double(double d, char* out) noexcept {
    char* o = out;
    if (std::signbit(d)) {
        *o++ = '-';
        d = -d;
    }
    if (d == 0.0) {
        std::memcpy(o, "0.0", 3);
        return static_cast<std::size_t>(o + 3 - out);
    }
    // fmt's shortest round-trip conversion (Dragonbox) gives the digits and
    // the exponent; only their layout is ours.
    const auto decimal = fmt::detail::dragonbox::to_decimal(d);
    // Room past the digits for the 16-byte copies below.
    char digits[48];
    const int length = detail::decimal_length(decimal.significand);
    detail::write_digits_backwards(decimal.significand, digits + length);
    // The value is 0.digits × 10^point.
    const int point = decimal.exponent + length;

    if (length <= point && point <= 16) {
        // 1234e7 -> 12340000000.0
        copy16(o, digits);
        std::memset(o + length, '0', 16);
        o[point] = '.';
        o[point + 1] = '0';
        return static_cast<std::size_t>(o + point + 2 - out);
    }
    if (0 < point && point <= 16) {
        // 1234e-2 -> 12.34 (length <= 17, so the tail fits one copy)
        copy16(o, digits);
        copy16(o + point + 1, digits + point);
        o[point] = '.';
        return static_cast<std::size_t>(o + length + 1 - out);
    }
    if (-5 < point && point <= 0) {
        // 1234e-6 -> 0.001234
        std::memcpy(o, "0.00000", 8);
        char* at = o + 2 - point;
        copy16(at, digits);
        copy16(at + 16, digits + 16);
        return static_cast<std::size_t>(at + length - out);
    }
    // 1e30, 1.234e33, 1e-7
    o[0] = digits[0];
    int at = 1;
    if (length > 1) {
        o[1] = '.';
        copy16(o + 2, digits + 1);
        copy16(o + 18, digits + 17);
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
