// NameCache: str objects for queue names and job classes. A program uses a
// handful of each for millions of jobs, so the job dictionaries reuse one
// str per name instead of making a new one each time (see StrCache).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "binding/toolkit/py_ref.hpp"
#include "binding/toolkit/str_cache.hpp"

namespace quelm_binding {

// A name as it was given, compared whole.
struct NameKey {
    static constexpr std::size_t max_bytes = 64;

    static std::size_t slot_of(std::string_view name) noexcept { return std::hash<std::string_view>{}(name); }
    bool matches(std::string_view other) const noexcept { return name == other; }
    void assign(std::string_view other) { name.assign(other); }

    std::string name;
};

class NameCache {
public:
    static constexpr std::size_t slot_count = 64;

    // A new reference to the str for the UTF-8 `name`. Throws PythonError.
    PyRef get(std::string_view name);

private:
    StrCache<NameKey, slot_count> cache_;
};

}  // namespace quelm_binding
