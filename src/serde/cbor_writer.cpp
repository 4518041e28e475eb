#include "serde/cbor_writer.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

namespace quelm_serde {

namespace {

double half_to_double(std::uint16_t h) noexcept {
    const bool negative = (h & 0x8000) != 0;
    const int exponent = (h >> 10) & 0x1f;
    const std::uint64_t mantissa = h & 0x3ff;
    if (exponent == 0x1f) {
        // Infinity or NaN: the payload moves to the top of the double's.
        return std::bit_cast<double>((negative ? 1ull << 63 : 0) | (0x7ffull << 52) | (mantissa << 42));
    }
    if (exponent == 0) {
        // Subnormal: mantissa × 2^-24, exact in a double.
        const double magnitude = static_cast<double>(mantissa) * 0x1p-24;
        return negative ? -magnitude : magnitude;
    }
    return std::bit_cast<double>((negative ? 1ull << 63 : 0) | (static_cast<std::uint64_t>(exponent - 15 + 1023) << 52) |
                                 (mantissa << 42));
}

// The half whose value is exactly f, when there is one.
std::optional<std::uint16_t> exact_half(float f) noexcept {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
    const int exponent = static_cast<int>((bits >> 23) & 0xff);
    const std::uint32_t mantissa = bits & 0x7fffff;
    if (exponent == 0xff) {
        if ((mantissa & 0x1fff) != 0) return std::nullopt;
        return static_cast<std::uint16_t>(sign | 0x7c00 | (mantissa >> 13));
    }
    if (exponent == 0 && mantissa == 0) return sign;
    if (exponent == 0) return std::nullopt;  // single-precision subnormals are far below the half range
    const int e = exponent - 127;
    if (e >= -14 && e <= 15) {
        if ((mantissa & 0x1fff) != 0) return std::nullopt;
        return static_cast<std::uint16_t>(sign | ((e + 15) << 10) | (mantissa >> 13));
    }
    if (e >= -24 && e < -14) {
        const int shift = -1 - e;  // 14 for 2^-15 down to 23 for 2^-24
        const std::uint32_t full = mantissa | 0x800000;
        if ((full & ((1u << shift) - 1)) != 0) return std::nullopt;
        return static_cast<std::uint16_t>(sign | (full >> shift));
    }
    return std::nullopt;
}

}  // namespace

std::size_t write_cbor_float(double d, std::uint8_t* out) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    const float f = static_cast<float>(d);
    // Every narrower candidate is checked by converting it back: only an
    // identical 64-bit pattern (NaN payloads included) counts.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == bits) {
        if (const std::optional<std::uint16_t> half = exact_half(f);
            half && std::bit_cast<std::uint64_t>(half_to_double(*half)) == bits) {
            out[0] = 0xf9;
            const std::uint16_t be = __builtin_bswap16(*half);
            std::memcpy(out + 1, &be, 2);
            return 3;
        }
        out[0] = 0xfa;
        const std::uint32_t be = __builtin_bswap32(std::bit_cast<std::uint32_t>(f));
        std::memcpy(out + 1, &be, 4);
        return 5;
    }
    out[0] = 0xfb;
    const std::uint64_t be = __builtin_bswap64(bits);
    std::memcpy(out + 1, &be, 8);
    return 9;
}

}  // namespace quelm_serde
