// KeyCache: str objects for short dict keys, reused across decoded
// documents. Decoded data repeats the same few keys many times; a cached
// key costs a lookup instead of an allocation, and its hash is already
// computed when it goes into the next dict (see StrCache).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "binding/toolkit/str_cache.hpp"

namespace quelm_binding {

// A key of at most 32 bytes as four words, zero past its length, compared
// a word at a time. The text it is given must have eight readable zero
// bytes after its end (see get_padded).
struct PaddedKey {
    static constexpr std::size_t max_bytes = 32;

    static std::size_t slot_of(std::string_view key) noexcept;
    bool matches(std::string_view key) const noexcept;
    void assign(std::string_view key) noexcept;

    std::uint32_t length = 0;
    std::uint64_t words[max_bytes / 8];
};

class KeyCache {
public:
    static constexpr std::size_t max_key_bytes = PaddedKey::max_bytes;
    static constexpr std::size_t slot_count = 2048;

    // A new reference to the str for the UTF-8 `key` (valid UTF-8). The
    // eight bytes after the key must be readable and zero: keys are
    // compared a word at a time. Throws PythonError.
    PyRef get_padded(std::string_view key);

private:
    StrCache<PaddedKey, slot_count> cache_;
};

// A new str from valid UTF-8, with the ASCII case made directly.
// Throws PythonError.
PyRef str_from_utf8(std::string_view text);

}  // namespace quelm_binding
