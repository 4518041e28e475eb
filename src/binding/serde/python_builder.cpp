#include "binding/serde/python_builder.hpp"

#include <algorithm>
#include <utility>

namespace quelm_binding {

namespace {

using Member = PythonBuilder::Member;

// Stable, and without the allocation of std::stable_sort for the small
// maps that are the common case.
template <class It, class Less>
void stable_sort_members(It first, It last, Less less) {
    if (last - first > 32) return std::stable_sort(first, last, less);
    for (It i = first + 1; i < last; ++i) {
        Member m = std::move(*i);
        It j = i;
        for (; j > first && less(m, *(j - 1)); --j) *j = std::move(*(j - 1));
        *j = std::move(m);
    }
}

}  // namespace

PythonBuilder::~PythonBuilder() {
    s_.members.clear();
    s_.keys.clear();
}

std::optional<PythonBuilder::Value> PythonBuilder::big_integer(bool negative, std::span<const std::uint8_t> magnitude) {
    PyRef n = PyRef::check(PyLong_FromUnsignedNativeBytes(magnitude.data(), magnitude.size(),
                                                         Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER));
    if (!negative) return n;
    // -1 - n is ~n.
    return PyRef::check(PyNumber_Invert(n.get()));
}

PythonBuilder::Array PythonBuilder::begin_array(std::size_t expected) {
    const std::size_t presized =
        expected == quelm_serde::unknown_count ? 0 : std::min(expected, quelm_serde::max_presized_items);
    return Array{PyRef::check(PyList_New(static_cast<Py_ssize_t>(presized))), 0, static_cast<Py_ssize_t>(presized)};
}

void PythonBuilder::push(Array& array, Value v) {
    if (array.next < array.presized) {
        PyList_SET_ITEM(array.list.get(), array.next++, v.release());
        return;
    }
    check_status(PyList_Append(array.list.get(), v.get()));
}

PythonBuilder::Value PythonBuilder::finish_array(Array array) { return std::move(array.list); }

PythonBuilder::Value PythonBuilder::finish_map(Map map) {
    const auto first = s_.members.begin() + static_cast<std::ptrdiff_t>(map.base);
    const auto last = s_.members.end();
    const std::string_view keys = s_.keys;
    const auto key_of = [keys](const Member& m) { return keys.substr(m.key_at, m.key_size); };
    const auto by_key = [&](const Member& a, const Member& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        // Equal first eight bytes (zero-padded): the rest decides, then
        // the length (a key that is a prefix of another comes first).
        const std::size_t common = std::min(a.key_size, b.key_size);
        if (common > 8) {
            const int order = std::memcmp(keys.data() + a.key_at + 8, keys.data() + b.key_at + 8, common - 8);
            if (order != 0) return order < 0;
        }
        return a.key_size < b.key_size;
    };
    if (!std::is_sorted(first, last, by_key)) stable_sort_members(first, last, by_key);
    // Sorted stably, a repeated key's entries stay in input order, so
    // setting them in turn leaves the last one.
    PyRef dict = PyRef::check(_PyDict_NewPresized(static_cast<Py_ssize_t>(last - first)));
    for (auto it = first; it != last; ++it) {
        PyRef key = key_cache_.get_padded(key_of(*it));
        check_status(PyDict_SetItem(dict.get(), key.get(), it->value.get()));
    }
    s_.members.resize(map.base);
    s_.keys.resize(map.keys_base);
    return dict;
}

}  // namespace quelm_binding
