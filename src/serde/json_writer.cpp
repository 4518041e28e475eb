#include "serde/json_writer.hpp"

#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quelm_serde {

namespace {

// 0: written as it is; 'u': \u00XX; otherwise the letter after the backslash.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}();

}  // namespace

namespace detail {

namespace {

// The escape sequence of every byte that needs one, padded to eight bytes
// so that it is written with one fixed-size store.
struct EscapeSequence {
    char text[8];
    std::uint8_t size;
};
constexpr std::array<EscapeSequence, 256> escape_sequences = [] {
    constexpr char hex[] = "0123456789abcdef";
    std::array<EscapeSequence, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const char e = escape_table[static_cast<std::size_t>(c)];
        EscapeSequence& seq = t[static_cast<std::size_t>(c)];
        if (e == 0) continue;
        seq.text[0] = '\\';
        if (e == 'u') {
            seq.text[1] = 'u';
            seq.text[2] = '0';
            seq.text[3] = '0';
            seq.text[4] = hex[c >> 4];
            seq.text[5] = hex[c & 0xf];
            seq.size = 6;
        } else {
            seq.text[1] = e;
            seq.size = 2;
        }
    }
    return t;
}();

// Writes the escape for c (which needs one) at o, with room for eight.
inline std::uint8_t* put_escape(std::uint8_t c, std::uint8_t* o) noexcept {
    const EscapeSequence& seq = escape_sequences[c];
    std::memcpy(o, seq.text, 8);
    return o + seq.size;
}

#if defined(__SSE2__)
// One bit per byte of the 16 at p that needs an escape; exact, so every
// set bit counts.
inline unsigned escape_bits16(const std::uint8_t* p) noexcept {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i low = _mm_set1_epi8(0x1f);
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, low), low);
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

}  // namespace

void put_json_string(ByteCursor& out, std::string_view s, char trailer) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::uint8_t* const end = p + s.size();
    // Room for the text, the quotes, the trailer and a block's overrun;
    // each escape checks for its own.
    constexpr std::size_t slack = 24;
    std::uint8_t* o = out.ensure(s.size() + slack);
    std::uint8_t* limit = out.limit();
    *o++ = '"';
    if (s.size() < 8 && copy_short_clean(p, s.size(), o)) {
        o[s.size()] = '"';
        o[s.size() + 1] = static_cast<std::uint8_t>(trailer);
        out.advance(s.size() + 2 + (trailer != 0 ? 1 : 0));
        return;
    }
    for (;;) {
#if defined(__SSE2__)
        // Sixteen bytes at a time: copied whole, then kept up to the first
        // that needs an escape.
        while (end - p >= 16) {
            const unsigned bits = escape_bits16(p);
            std::memcpy(o, p, 16);
            if (bits == 0) {
                o += 16;
                p += 16;
                continue;
            }
            const int clean = std::countr_zero(bits);
            o += clean;
            p += clean;
            if (static_cast<std::size_t>(limit - o) < static_cast<std::size_t>(end - p) + slack) {
                out.advance(static_cast<std::size_t>(o - out.cursor()));
                o = out.ensure(static_cast<std::size_t>(end - p) + slack);
                limit = out.limit();
            }
            o = put_escape(*p++, o);
        }
#endif
        while (end - p >= 8) {
            const std::uint64_t w = load<std::uint64_t>(p);
            const std::uint64_t mask = escape_mask(w);
            store(o, w);
            if (mask != 0) {
                const int clean = std::countr_zero(mask) / 8;
                o += clean;
                p += clean;
                break;
            }
            o += 8;
            p += 8;
        }
        while (p < end && escape_table[*p] == 0) *o++ = *p++;
        if (p == end) break;
        // The escape replaces one byte by up to six.
        if (static_cast<std::size_t>(limit - o) < static_cast<std::size_t>(end - p) + slack) {
            out.advance(static_cast<std::size_t>(o - out.cursor()));
            o = out.ensure(static_cast<std::size_t>(end - p) + slack);
            limit = out.limit();
        }
        o = put_escape(*p++, o);
    }
    *o++ = '"';
    *o = static_cast<std::uint8_t>(trailer);
    if (trailer != 0) ++o;
    out.advance(static_cast<std::size_t>(o - out.cursor()));
}

}  // namespace detail

void append_json_string(ByteVector& out, std::string_view s) {
    detail::ByteCursor cursor(out);
    detail::put_json_string(cursor, s, 0);
}

void JsonWriter::byte_string(std::span<const std::uint8_t> bytes) {
    begin_array(bytes.size());
    for (std::uint8_t b : bytes) unsigned_integer(b);
    end_array();
}

}  // namespace quelm_serde
