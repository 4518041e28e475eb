#include "serde/json_writer.hpp"

#include <array>
#include <bit>
#include <cstring>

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

constexpr std::uint64_t ones = 0x0101010101010101ull;
constexpr std::uint64_t highs = 0x8080808080808080ull;

// High bit set in the lowest byte of w that needs an escape (bits above
// it may be set spuriously by borrows, so only the lowest one counts).
inline std::uint64_t escape_mask(std::uint64_t w) noexcept {
    const std::uint64_t control = (w - ones * 0x20) & ~w;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t backslash = w ^ (ones * '\\');
    return (control | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) & highs;
}

}  // namespace

namespace detail {

namespace {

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

// Copies a text of fewer than eight bytes when none needs an escape, with
// two overlapping loads and stores (no copy of a varying length, and no
// narrow stores read back as a word, which stalls).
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
        if (escape_table[*p] != 0) return false;
        *o = *p;
    }
    return true;
}

}  // namespace

void put_json_string(ByteCursor& out, std::string_view s, char trailer) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::uint8_t* const end = p + s.size();
    // Room for the text and both quotes; each escape asks for more.
    std::uint8_t* o = out.ensure(s.size() + 16);
    *o++ = '"';
    if (s.size() < 8) {
        if (copy_short_clean(p, s.size(), o)) {
            o[s.size()] = '"';
            o[s.size() + 1] = static_cast<std::uint8_t>(trailer);
            out.advance(s.size() + 2 + (trailer != 0 ? 1 : 0));
            return;
        }
    } else {
        // Eight bytes at a time while none needs an escape; the last few
        // are read as the final eight, overlapping what was checked.
        while (end - p >= 8) {
            const std::uint64_t w = load<std::uint64_t>(p);
            if (escape_mask(w) != 0) break;
            store(o, w);
            o += 8;
            p += 8;
        }
        if (p != end && end - p < 8) {
            const std::uint64_t w = load<std::uint64_t>(end - 8);
            // The bytes before p are clean, so no borrow reaches the new ones.
            if (escape_mask(w) == 0) {
                const auto rest = static_cast<std::size_t>(end - p);
                store(o + rest - 8, w);
                o += rest;
                p = end;
            }
        }
    }
    for (;;) {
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
        const char e = escape_table[*p];
        // The escape replaces one byte by up to six.
        out.advance(static_cast<std::size_t>(o - out.cursor()));
        o = out.ensure(static_cast<std::size_t>(end - p) + 7);
        *o++ = '\\';
        if (e == 'u') {
            *o++ = 'u';
            *o++ = '0';
            *o++ = '0';
            *o++ = static_cast<std::uint8_t>(hex[*p >> 4]);
            *o++ = static_cast<std::uint8_t>(hex[*p & 0xf]);
        } else {
            *o++ = static_cast<std::uint8_t>(e);
        }
        ++p;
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
