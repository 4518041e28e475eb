#include "binding/serde/key_cache.hpp"

#include <algorithm>
#include <cstring>

namespace quelm_binding {

namespace {

bool is_ascii(std::string_view text) noexcept {
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t any = 0;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        any |= w;
    }
    for (; n > 0; --n, ++p) any |= static_cast<std::uint8_t>(*p);
    return (any & 0x8080808080808080ull) == 0;
}

// The word of `key` at byte `at`, bytes past the key's end masked off (the
// last word read reaches into the padding).
std::uint64_t word_at(std::string_view key, std::size_t at) noexcept {
    std::uint64_t word;
    std::memcpy(&word, key.data() + at, 8);
    if (key.size() - at < 8) word &= ~0ull >> (64 - 8 * (key.size() - at));
    return word;
}

// The characters of valid UTF-8, written at `out` in the width of Char
// (which holds every one of them).
template <class Char>
void decode_utf8(const std::uint8_t* p, const std::uint8_t* end, Char* out) noexcept {
    while (p < end) {
        // Runs of ASCII a word at a time.
        if (end - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if ((w & 0x8080808080808080ull) == 0) {
                for (int k = 0; k < 8; ++k) out[k] = static_cast<Char>(p[k]);
                p += 8;
                out += 8;
                continue;
            }
        }
        const std::uint32_t c = *p;
        if (c < 0x80) {
            *out++ = static_cast<Char>(c);
            p += 1;
        } else if (c < 0xe0) {
            *out++ = static_cast<Char>(((c & 0x1f) << 6) | (p[1] & 0x3fu));
            p += 2;
        } else if (c < 0xf0) {
            *out++ = static_cast<Char>(((c & 0x0f) << 12) | ((p[1] & 0x3fu) << 6) | (p[2] & 0x3fu));
            p += 3;
        } else {
            *out++ = static_cast<Char>(((c & 0x07) << 18) | ((p[1] & 0x3fu) << 12) | ((p[2] & 0x3fu) << 6) |
                                       (p[3] & 0x3fu));
            p += 4;
        }
    }
}

// Leading bytes that decide a str's width: from 0xc4 on a character is
// beyond Latin-1 (U+0100 and up), from 0xf0 beyond the BMP.
constexpr std::uint8_t first_wide_lead = 0xc4;
constexpr std::uint8_t first_astral_lead = 0xf0;

}  // namespace

PyRef str_from_utf8(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (is_ascii(text)) {
        PyRef str = PyRef::check(PyUnicode_New(size, 127));
        std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
        return str;
    }
    // Decoded once, straight into a str of the narrowest width that holds
    // it (as CPython requires): its length is the bytes less the
    // continuation bytes, and its width follows from the largest byte.
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::uint8_t* const end = p + text.size();
    std::size_t continuations = 0;
    std::uint8_t largest = 0;
    for (const std::uint8_t* q = p; q < end; ++q) {
        continuations += (*q & 0xc0) == 0x80 ? 1 : 0;
        largest = std::max(largest, *q);
    }
    const auto length = static_cast<Py_ssize_t>(text.size() - continuations);
    const Py_UCS4 widest = largest >= first_astral_lead ? 0x10ffff : largest >= first_wide_lead ? 0xffff : 0xff;
    PyRef str = PyRef::check(PyUnicode_New(length, widest));
    void* data = PyUnicode_DATA(str.get());
    switch (PyUnicode_KIND(str.get())) {
    case PyUnicode_1BYTE_KIND: decode_utf8(p, end, static_cast<Py_UCS1*>(data)); break;
    case PyUnicode_2BYTE_KIND: decode_utf8(p, end, static_cast<Py_UCS2*>(data)); break;
    default: decode_utf8(p, end, static_cast<Py_UCS4*>(data)); break;
    }
    return str;
}

// The key's words mixed with its length.
std::size_t PaddedKey::slot_of(std::string_view key) noexcept {
    std::uint64_t h = key.size() * 0x9e3779b97f4a7c15ull;
    for (std::size_t at = 0; at < key.size(); at += 8) h = (h ^ word_at(key, at)) * 0xff51afd7ed558ccdull;
    return static_cast<std::size_t>(h ^ (h >> 32));
}

bool PaddedKey::matches(std::string_view key) const noexcept {
    if (length != key.size()) return false;
    for (std::size_t at = 0; at < key.size(); at += 8) {
        if (word_at(key, at) != words[at / 8]) return false;
    }
    return true;
}

void PaddedKey::assign(std::string_view key) noexcept {
    length = static_cast<std::uint32_t>(key.size());
    std::memset(words, 0, sizeof words);
    std::memcpy(words, key.data(), key.size());
}

PyRef KeyCache::get_padded(std::string_view key) {
    return cache_.get(key, [](std::string_view text) {
        PyRef str = str_from_utf8(text);
        // Hashed once here, so every dict that takes it skips that work.
        if (PyObject_Hash(str.get()) == -1) throw PythonError{};
        return str;
    });
}

}  // namespace quelm_binding
