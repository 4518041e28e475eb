#include "binding/serde/key_cache.hpp"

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

// The key's words (zero past its end, see get_padded) mixed with its length.
std::size_t slot_of(std::string_view key) noexcept {
    std::uint64_t h = key.size() * 0x9e3779b97f4a7c15ull;
    for (std::size_t at = 0; at < key.size(); at += 8) {
        std::uint64_t word;
        std::memcpy(&word, key.data() + at, 8);
        if (key.size() - at < 8) word &= ~0ull >> (64 - 8 * (key.size() - at));
        h = (h ^ word) * 0xff51afd7ed558ccdull;
    }
    return static_cast<std::size_t>(h ^ (h >> 32)) & (KeyCache::slot_count - 1);
}

}  // namespace

PyRef str_from_utf8(std::string_view text) {
    const auto size = static_cast<Py_ssize_t>(text.size());
    if (is_ascii(text)) {
        PyRef str = PyRef::check(PyUnicode_New(size, 127));
        std::memcpy(PyUnicode_DATA(str.get()), text.data(), text.size());
        return str;
    }
    return PyRef::check(PyUnicode_DecodeUTF8(text.data(), size, nullptr));
}

PyRef KeyCache::get_padded(std::string_view key) {
    if (key.size() > max_key_bytes) return str_from_utf8(key);
    Slot& slot = slots_[slot_of(key)];
    const std::size_t word_count = (key.size() + 7) / 8;
    if (slot.str && slot.length == key.size()) {
        bool same = true;
        for (std::size_t w = 0; w < word_count && same; ++w) {
            std::uint64_t word;
            std::memcpy(&word, key.data() + 8 * w, 8);
            if (w == word_count - 1 && key.size() % 8 != 0) word &= ~0ull >> (64 - 8 * (key.size() % 8));
            same = word == slot.words[w];
        }
        if (same) return PyRef::borrow(slot.str);
    }
    PyRef str = str_from_utf8(key);
    // Hashed once here, so every dict that takes it skips that work.
    if (PyObject_Hash(str.get()) == -1) throw PythonError{};
    const PyRef replaced = PyRef::steal(slot.str);
    slot.str = Py_NewRef(str.get());
    slot.length = static_cast<std::uint32_t>(key.size());
    std::memset(slot.words, 0, sizeof slot.words);
    std::memcpy(slot.words, key.data(), key.size());
    return str;
}

}  // namespace quelm_binding
