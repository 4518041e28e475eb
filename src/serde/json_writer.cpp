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

// Writes the escape of c (one that needs it) at o, with room for eight.
inline std::uint8_t* put_escape(std::uint8_t c, std::uint8_t* o) noexcept {
    const EscapeSequence& seq = escape_sequences[c];
    std::memcpy(o, seq.text, 8);
    return o + seq.size;
}

// What every byte becomes in a string: itself, or its escape sequence.
constexpr std::array<EscapeSequence, 256> byte_output = [] {
    std::array<EscapeSequence, 256> t = escape_sequences;
    for (int c = 0; c < 256; ++c) {
        EscapeSequence& seq = t[static_cast<std::size_t>(c)];
        if (seq.size != 0) continue;
        seq.text[0] = static_cast<char>(c);
        seq.size = 1;
    }
    return t;
}();

// Longest escape sequence: one byte becomes up to six.
constexpr std::size_t max_escape_size = 6;

// Writes the bytes [p, end) at o, each as itself or escaped, with one
// fixed-size store per byte and no branch on what it is. Needs room for
// every byte escaped, plus eight.
inline std::uint8_t* put_escaped(const std::uint8_t* p, const std::uint8_t* end, std::uint8_t* o) noexcept {
    for (; p < end; ++p) {
        const EscapeSequence& seq = byte_output[*p];
        std::memcpy(o, seq.text, 8);
        o += seq.size;
    }
    return o;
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
    // Room for the text, the quotes, the trailer and a store's overrun is
    // kept ahead of the cursor: a block with escapes checks for what it
    // may add beyond.
    constexpr std::size_t slack = 24;
    std::uint8_t* o = out.ensure(s.size() + slack);
    std::uint8_t* limit = out.limit();
    const auto make_room = [&](std::size_t room) {
        if (static_cast<std::size_t>(limit - o) >= room) return;
        out.advance(static_cast<std::size_t>(o - out.cursor()));
        o = out.ensure(room);
        limit = out.limit();
    };
    *o++ = '"';
    if (s.size() < 8 && copy_short_clean(p, s.size(), o)) {
        o[s.size()] = '"';
        o[s.size() + 1] = static_cast<std::uint8_t>(trailer);
        out.advance(s.size() + 2 + (trailer != 0 ? 1 : 0));
        return;
    }
#if defined(__SSE2__)
    // Sixteen bytes at a time: copied whole when none needs an escape,
    // else written escape by escape from the block's bits (a block is not
    // searched again after each), or byte by byte when it is the last.
    constexpr std::size_t block = 16;
    while (static_cast<std::size_t>(end - p) >= block) {
        const unsigned bits = escape_bits16(p);
        if (bits == 0) {
            std::memcpy(o, p, block);
            o += block;
            p += block;
            continue;
        }
        make_room(static_cast<std::size_t>(end - p) + block * (max_escape_size - 1) + slack);
        if (static_cast<std::size_t>(end - p) >= 2 * block) {
            // Escape by escape, each clean run between two copied with
            // one 16-byte store: a run starts inside this block, so its
            // 16 bytes end inside the next, which is there to be read.
            std::size_t done = 0;
            for (unsigned left = bits; left != 0; left &= left - 1) {
                const auto at = static_cast<std::size_t>(std::countr_zero(left));
                std::memcpy(o, p + done, block);
                o = put_escape(p[at], o + (at - done));
                done = at + 1;
            }
            std::memcpy(o, p + done, block);
            o += block - done;
        } else {
            const int clean = std::countr_zero(bits);
            std::memcpy(o, p, block);
            o = put_escaped(p + clean, p + block, o + clean);
        }
        p += block;
    }
#endif
    // The tail (or, without SSE2, the text) a word at a time while clean.
    while (end - p >= 8) {
        const std::uint64_t w = load<std::uint64_t>(p);
        if (escape_mask(w) != 0) break;
        store(o, w);
        o += 8;
        p += 8;
    }
    const auto rest = static_cast<std::size_t>(end - p);
    if (rest < 8 && copy_short_clean(p, rest, o)) {
        o += rest;
    } else {
        make_room(rest * max_escape_size + slack);
        o = put_escaped(p, end, o);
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
