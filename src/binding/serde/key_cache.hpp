// KeyCache: str objects for short dict keys, reused across decoded
// documents. Decoded data repeats the same few keys many times; a cached
// key costs a lookup instead of an allocation, and its hash is already
// computed when it goes into the next dict. Direct-mapped: a collision
// simply replaces the entry. Used with the GIL held.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

class KeyCache {
public:
    static constexpr std::size_t max_key_bytes = 32;
    static constexpr std::size_t slot_count = 2048;

    // A new reference to the str for the UTF-8 `key` (valid UTF-8). The
    // eight bytes after the key must be readable and zero: keys are
    // compared a word at a time. Throws PythonError.
    PyRef get_padded(std::string_view key);

private:
    struct Slot {
        // Owned. The cache lives as long as the process, and at exit the
        // interpreter is gone, so what is held then is never released.
        PyObject* str = nullptr;
        std::uint32_t length = 0;
        // The key, zero past its length.
        std::uint64_t words[max_key_bytes / 8];
    };
    std::array<Slot, slot_count> slots_{};
};

// A new str from valid UTF-8, with the ASCII case made directly.
// Throws PythonError.
PyRef str_from_utf8(std::string_view text);

}  // namespace quelm_binding
