/*
 * Hands out a shared str per name, passing the cache a maker that builds a new str from the UTF-8
 * bytes when it needs one.
 */
#include "binding/queue/name_cache.hpp"

namespace quelm_binding {

PyRef NameCache::get(std::string_view name) {
    return cache_.get(name, [](std::string_view text) {
        return PyRef::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

}  // namespace quelm_binding
