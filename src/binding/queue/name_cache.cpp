#include "binding/queue/name_cache.hpp"

#include <functional>

namespace quelm_binding {

PyRef NameCache::get(std::string_view name) {
    auto fresh = [&] {
        return PyRef::check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    };
    if (name.size() > max_name_bytes) return fresh();
    Slot& slot = slots_[std::hash<std::string_view>{}(name) % slot_count];
    if (slot.str && slot.name == name) return PyRef::borrow(slot.str);
    PyRef made = fresh();
    Py_XSETREF(slot.str, Py_NewRef(made.get()));
    slot.name.assign(name);
    return made;
}

}  // namespace quelm_binding
