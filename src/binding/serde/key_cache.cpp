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

std::size_t slot_of(std::string_view key) noexcept {
    // FNV-1a: keys are short, and a weak hash only costs a cache miss.
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : key) h = (h ^ static_cast<std::uint8_t>(c)) * 0x100000001b3ull;
    return static_cast<std::size_t>(h ^ (h >> 29)) & (KeyCache::slot_count - 1);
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

PyRef KeyCache::get(std::string_view key) {
    if (key.size() > max_key_bytes) return str_from_utf8(key);
    Slot& slot = slots_[slot_of(key)];
    if (slot.str && slot.length == key.size() && std::memcmp(slot.bytes, key.data(), key.size()) == 0) {
        return PyRef::borrow(slot.str);
    }
    PyRef str = str_from_utf8(key);
    // Hashed once here, so every dict that takes it skips that work.
    if (PyObject_Hash(str.get()) == -1) throw PythonError{};
    const PyRef replaced = PyRef::steal(slot.str);
    slot.str = Py_NewRef(str.get());
    slot.length = static_cast<std::uint32_t>(key.size());
    std::memcpy(slot.bytes, key.data(), key.size());
    return str;
}

}  // namespace quelm_binding
