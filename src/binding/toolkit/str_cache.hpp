// StrCache: str objects for texts a program repeats (queue names, dict
// keys), reused instead of made again: a hit costs a hash, a compare and a
// reference count instead of an allocation. Direct-mapped: a collision
// replaces the slot's entry. Used with the GIL held.
//
// `Key` is a slot's copy of its text:
//   static constexpr std::size_t max_bytes;  longer texts are not cached
//   static std::size_t slot_of(std::string_view) noexcept;  taken modulo
//       SlotCount (a power of two makes that a mask)
//   bool matches(std::string_view) const noexcept;
//   void assign(std::string_view);
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

template <class Key, std::size_t SlotCount>
class StrCache {
public:
    static constexpr std::size_t slot_count = SlotCount;

    // A new reference to the str for `text`; `make(text)` makes it on a
    // miss (a PyRef, or throws PythonError).
    template <class Make>
    PyRef get(std::string_view text, Make&& make) {
        if (text.size() > Key::max_bytes) return make(text);
        Slot& slot = slots_[Key::slot_of(text) % SlotCount];
        if (slot.str && slot.key.matches(text)) return slot.str;
        PyRef made = make(text);
        // Emptied first: a slot whose key failed to change must not match.
        slot.str.reset();
        slot.key.assign(text);
        slot.str = made;
        return made;
    }

private:
    struct Slot {
        PyRef str;
        Key key{};
    };
    std::array<Slot, SlotCount> slots_{};
};

}  // namespace quelm_binding
