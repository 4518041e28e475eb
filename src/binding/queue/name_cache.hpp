// NameCache: str objects for queue names and job classes. A program uses a
// handful of each for millions of jobs, so the job dictionaries reuse one
// str per name instead of making a new one each time. Direct-mapped: a
// collision replaces the entry. Used with the GIL held.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

class NameCache {
public:
    static constexpr std::size_t max_name_bytes = 64;
    static constexpr std::size_t slot_count = 64;

    // A new reference to the str for the UTF-8 `name`. Throws PythonError.
    PyRef get(std::string_view name);

private:
    struct Slot {
        std::string name;
        // Owned for the life of the process; at exit the interpreter is
        // gone, so what is held then is never released.
        PyObject* str = nullptr;
    };
    std::array<Slot, slot_count> slots_{};
};

}  // namespace quelm_binding
