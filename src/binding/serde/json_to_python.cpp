#include "binding/serde/json_to_python.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "binding/module_state.hpp"
#include "binding/serde/json_decode_scratch.hpp"
#include "binding/serde/key_cache.hpp"
#include "serde/json_decoder.hpp"
#include "serde/json_dom.hpp"

namespace quelm_binding {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;


using Member = JsonDecodeScratch::Member;

// Stable, and without the allocation of std::stable_sort for the small
// objects that are the common case.
template <class It, class Less>
void stable_sort_members(It first, It last, Less less) {
    if (last - first > 32) return std::stable_sort(first, last, less);
    for (It i = first + 1; i < last; ++i) {
        Member m = *i;
        It j = i;
        for (; j > first && less(m, *(j - 1)); --j) *j = *(j - 1);
        *j = m;
    }
}

class DomBuilder {
public:
    DomBuilder(KeyCache& keys, std::vector<Member>& members) noexcept : keys_(keys), members_(members) {}
    DomBuilder(const DomBuilder&) = delete;
    DomBuilder& operator=(const DomBuilder&) = delete;
    ~DomBuilder() {
        // Values of objects left half-built by a failure.
        for (Member& m : members_) PyRef::steal(m.value);
        members_.clear();
    }

    bool too_deep = false;

    // Null with too_deep set when the nesting limit is passed. Throws
    // PythonError.
    PyRef build(element e, std::size_t depth) {
        switch (e.type()) {
        case element_type::NULL_VALUE: return PyRef::borrow(Py_None);
        case element_type::BOOL: return PyRef::borrow(e.get_bool().value_unsafe() ? Py_True : Py_False);
        case element_type::INT64: return PyRef::check(PyLong_FromLongLong(e.get_int64().value_unsafe()));
        case element_type::UINT64: return PyRef::check(PyLong_FromUnsignedLongLong(e.get_uint64().value_unsafe()));
        case element_type::DOUBLE: return PyRef::check(PyFloat_FromDouble(e.get_double().value_unsafe()));
        case element_type::STRING: return str_from_utf8(e.get_string().value_unsafe());
        case element_type::ARRAY: return build_array(e.get_array().value_unsafe(), depth);
        case element_type::OBJECT: return build_object(e.get_object().value_unsafe(), depth);
        }
        return PyRef::borrow(Py_None);
    }

private:
    PyRef build_array(simdjson::dom::array array, std::size_t depth) {
        if (depth == quelm_serde::json_max_nesting) return refuse();
        PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(array.size())));
        Py_ssize_t i = 0;
        for (element item : array) {
            PyRef value = build(item, depth + 1);
            if (!value) return value;
            PyList_SET_ITEM(list.get(), i++, value.release());
        }
        return list;
    }

    // Entries go in ascending byte order of their keys; a stable sort keeps
    // repeated keys in text order, so setting them in turn leaves the last.
    PyRef build_object(simdjson::dom::object object, std::size_t depth) {
        if (depth == quelm_serde::json_max_nesting) return refuse();
        const std::size_t base = members_.size();
        for (simdjson::dom::key_value_pair field : object) {
            PyRef value = build(field.value, depth + 1);
            if (!value) return value;
            members_.push_back(Member{field.key, value.release()});
        }
        const auto first = members_.begin() + static_cast<std::ptrdiff_t>(base);
        const auto by_key = [](const Member& a, const Member& b) { return a.key < b.key; };
        if (!std::is_sorted(first, members_.end(), by_key)) stable_sort_members(first, members_.end(), by_key);
        PyRef dict = PyRef::check(_PyDict_NewPresized(static_cast<Py_ssize_t>(members_.size() - base)));
        for (auto it = first; it != members_.end(); ++it) {
            PyRef key = keys_.get(it->key);
            check_status(PyDict_SetItem(dict.get(), key.get(), it->value));
        }
        for (auto it = first; it != members_.end(); ++it) PyRef::steal(it->value);
        members_.resize(base);
        return dict;
    }

    PyRef refuse() {
        too_deep = true;
        return PyRef();
    }

    KeyCache& keys_;
    // Entries of the objects being built, innermost last.
    std::vector<Member>& members_;
};

}  // namespace

DirectDecode json_to_python(std::span<const std::uint8_t> bytes, PyRef& out) {
    SerdeState& st = module_state().serde;
    // The kept parser and entry stack serve one decode at a time. Building
    // objects can run the cyclic collector, and a finalizer may decode
    // again on this thread: such a nested decode gets its own.
    JsonDecodeScratch own;
    JsonDecodeScratch& scratch = st.json_scratch->busy ? own : *st.json_scratch;
    scratch.busy = true;
    struct Release {
        JsonDecodeScratch& s;
        ~Release() { s.busy = false; }
    } release{scratch};
    quelm_serde::JsonDom dom;
    if (!dom.parse(bytes, scratch.parser)) return DirectDecode::Undecided;
    DomBuilder builder(st.keys, scratch.members);
    out = builder.build(dom.root(), 0);
    if (builder.too_deep) return DirectDecode::Refused;
    return DirectDecode::Done;
}

}  // namespace quelm_binding
