#include "serde/cbor_writer.hpp"

#include <bit>
#include <cmath>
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
    const double magnitude = exponent == 0 ? std::ldexp(static_cast<double>(mantissa), -24)
                                           : std::ldexp(static_cast<double>(mantissa | 0x400), exponent - 25);
    return negative ? -magnitude : magnitude;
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

CborFloat smallest_cbor_float(double d) noexcept {
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(d);
    CborFloat out{};
    const float f = static_cast<float>(d);
    // Every narrower candidate is checked by converting it back: only an
    // identical 64-bit pattern (NaN payloads included) counts.
    if (std::bit_cast<std::uint64_t>(static_cast<double>(f)) == bits) {
        if (const std::optional<std::uint16_t> half = exact_half(f);
            half && std::bit_cast<std::uint64_t>(half_to_double(*half)) == bits) {
            out.bytes[0] = 0xf9;
            out.bytes[1] = static_cast<std::uint8_t>(*half >> 8);
            out.bytes[2] = static_cast<std::uint8_t>(*half);
            out.size = 3;
            return out;
        }
        const std::uint32_t single = std::bit_cast<std::uint32_t>(f);
        out.bytes[0] = 0xfa;
        for (int i = 0; i < 4; ++i) out.bytes[1 + i] = static_cast<std::uint8_t>(single >> (24 - 8 * i));
        out.size = 5;
        return out;
    }
    out.bytes[0] = 0xfb;
    for (int i = 0; i < 8; ++i) out.bytes[1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    out.size = 9;
    return out;
}

}  // namespace quelm_serde
