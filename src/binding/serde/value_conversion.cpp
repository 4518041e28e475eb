/*
 * Converts between Python objects and the JsonValue tree. py_to_value walks an object with a
 * ValueBuilder, which tests it in a fixed order (None, bool, integer, float, str, dict, list or
 * tuple, then special types, conversion hooks and __dict__) and counts nesting so the walk stops
 * at max_walk_depth. value_to_py builds new Python objects from a tree recursively. Every failure
 * leaves a Python exception pending and throws PythonError.
 */
#include "binding/serde/value_conversion.hpp"

#include <cmath>
#include <string_view>
#include <vector>

#include "binding/serde/dict_entries.hpp"
#include "binding/module_state.hpp"
#include "binding/serde/object_serializer.hpp"
#include "binding/serde/serde_errors.hpp"
#include "binding/serde/special_types.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"

namespace quelm_binding {

using quelm_serde::JsonArray;
using quelm_serde::JsonKind;
using quelm_serde::JsonMember;
using quelm_serde::JsonObject;
using quelm_serde::JsonValue;
using quelm_serde::NumberKind;

std::string dict_key_message(PyObject* key) {
    return "dict keys must be str, not " + std::string(type_name(key));
}

namespace {

std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (!utf8) throw PythonError{};
    return std::string(utf8, static_cast<std::size_t>(size));
}

class ValueBuilder {
public:
    JsonValue convert(PyObject* obj) {
        if (obj == Py_None) return JsonValue::null();
        // The exact bool test comes before the integer test because bool subclasses int and would
        // otherwise become 1 or 0.
        if (Py_IS_TYPE(obj, &PyBool_Type)) return JsonValue::boolean(obj == Py_True);
        // A failed integer or float conversion is no error: the object
        // moves on to the next test.
        if (PyLong_Check(obj) || PyIndex_Check(obj)) {
            const long long v = PyLong_AsLongLong(obj);
            if (!(v == -1 && PyErr_Occurred())) return JsonValue::from_i64(v);
            PyErr_Clear();
        }
        // An int too large even for a double, such as 10**400, fails here as well and ends in
        // convert_other's range error.
        if (PyFloat_Check(obj) || PyLong_Check(obj) || has_float_hook(obj)) {
            const double d = PyFloat_AsDouble(obj);
            if (!(d == -1.0 && PyErr_Occurred())) return JsonValue::from_double(d);
            PyErr_Clear();
        }
        if (PyUnicode_Check(obj)) return JsonValue::string(utf8_of(obj));
        if (PyDict_Check(obj)) return convert_dict(obj);
        if (PyList_Check(obj) || PyTuple_Check(obj)) return convert_sequence(obj);
        return convert_other(obj);
    }

private:
    // What the other formats write for dates, times, UUIDs, Enum members
    // and model-like objects; anything else has no form here.
    JsonValue convert_other(PyObject* obj) {
        // Every unsupported-type message raised here begins with this prefix.
        constexpr std::string_view prefix = "Protobuf serialization error: ";
        // Only an int that neither the 64-bit nor the double conversion accepted gets this far.
        if (PyLong_Check(obj)) {
            throw raise_unsupported_type(std::string(prefix) + "int exceeds the range of a double");
        }
        const SerdeState& names = module_state().serde;
        switch (special_form(obj)) {
        case SpecialForm::None: break;
        case SpecialForm::IsoFormat: {
            PyRef text = PyRef::check(PyObject_CallMethodNoArgs(obj, names.str_isoformat));
            if (!PyUnicode_Check(text.get())) {
                throw raise(PyExc_TypeError, "isoformat() returned " + std::string(type_name(text.get())) + ", not str");
            }
            return JsonValue::string(utf8_of(text.get()));
        }
        case SpecialForm::Text: return JsonValue::string(utf8_of(PyRef::check(PyObject_Str(obj)).get()));
        // The member's value goes through convert_nested, so an enum whose value leads back to
        // itself counts against the depth limit.
        case SpecialForm::EnumValue: return convert_nested(PyRef::check(PyObject_GetAttr(obj, names.str_value)));
        }
        // bytes and bytearray skip the hooks and __dict__ and go straight to the unsupported-type
        // error.
        if (!PyBytes_Check(obj) && !PyByteArray_Check(obj)) {
            // The first of to_dict, model_dump and dict that can be looked up is called with no
            // arguments and its result converted; an exception raised by the call itself
            // propagates.
            for (PyObject* method : {names.str_to_dict, names.str_model_dump, names.str_dict}) {
                if (PyRef bound = lookup(obj, method)) return convert_nested(PyRef::check(PyObject_CallNoArgs(bound.get())));
            }
            if (PyRef attributes = lookup(obj, names.str___dict__)) return convert_nested(std::move(attributes));
        }
        throw raise_unsupported_type(std::string(prefix) + "Type is not serializable: " + std::string(type_name(obj)));
    }

    // Holds the converted object for the whole conversion and counts it as one level, so a hook
    // that returns its own object stops at max_walk_depth instead of recursing without end.
    JsonValue convert_nested(PyRef held) {
        enter();
        JsonValue v = convert(held.get());
        --depth_;
        return v;
    }

    // An attribute, or null when looking it up raised anything.
    static PyRef lookup(PyObject* obj, PyObject* name) {
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(obj, name, &found) < 0) PyErr_Clear();
        return PyRef::steal(found);
    }

    static bool has_float_hook(PyObject* obj) noexcept {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        return nb && (nb->nb_float || nb->nb_index);
    }

    // Each enter is undone by a decrement only on success, which is enough because a throw ends
    // the whole walk along with its builder.
    void enter() {
        if (++depth_ > max_walk_depth) {
            throw raise(PyExc_RecursionError, "more than " + std::to_string(max_walk_depth) +
                                                  " nested containers (does the object contain itself?)");
        }
    }

    JsonValue convert_dict(PyObject* dict) {
        enter();
        // The entries come from DictEntries; any step that is neither an entry nor the end raises
        // an invariant error as a fault.
        DictEntries entries(dict);
        std::vector<JsonMember> members;
        members.reserve(static_cast<std::size_t>(entries.length()));
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (;;) {
            const DictEntries::Step step = entries.next(key, value);
            if (step == DictEntries::Step::End) break;
            if (step != DictEntries::Step::Entry) fault(DictEntries::fault_message(step));
            // Only str keys are accepted (subclasses included); a key of any other type stops the
            // whole conversion with a TypeError.
            if (!PyUnicode_Check(key)) throw raise(PyExc_TypeError, dict_key_message(key));
            // Held while Python code run by a conversion hook may drop the
            // dict's own references.
            const PyRef held_key = PyRef::borrow(key);
            const PyRef held_value = PyRef::borrow(value);
            std::string text = utf8_of(key);
            members.push_back(JsonMember{std::move(text), convert(value)});
        }
        --depth_;
        return JsonValue::object(JsonObject::from_members(std::move(members)));
    }

    JsonValue convert_sequence(PyObject* seq) {
        enter();
        JsonArray items;
        const bool is_list = PyList_Check(seq);
        Py_ssize_t length = is_list ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
        items.reserve(static_cast<std::size_t>(length));
        // A list's size is read again on each step because converting an item can run Python code
        // that grows or shrinks it; a tuple's length cannot change.
        for (Py_ssize_t i = 0; i < (is_list ? PyList_GET_SIZE(seq) : length); ++i) {
            const PyRef item = PyRef::borrow(is_list ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i));
            items.push_back(convert(item.get()));
        }
        --depth_;
        return JsonValue::array(std::move(items));
    }

    // Sets the invariant error as the pending exception, then throws so callers unwind like any
    // other Python failure.
    [[noreturn]] static void fault(const char* message) {
        raise_invariant_error(message);
        throw PythonError{};
    }

    std::size_t depth_ = 0;
};

PyRef new_str(const std::string& s) {
    // The decoders let only valid UTF-8 into the tree.
    return PyRef::check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace

// A new builder for each call, so the depth count always starts at zero.
JsonValue py_to_value(PyObject* obj) { return ValueBuilder().convert(obj); }

PyRef value_to_py(const JsonValue& value) {
    switch (value.kind()) {
    case JsonKind::Null: return PyRef::borrow(Py_None);
    case JsonKind::Bool: return PyRef::borrow(value.as_bool() ? Py_True : Py_False);
    case JsonKind::Number:
        switch (value.number_kind()) {
        case NumberKind::Unsigned: return PyRef::check(PyLong_FromUnsignedLongLong(value.as_u64()));
        case NumberKind::Signed: return PyRef::check(PyLong_FromLongLong(value.as_i64()));
        case NumberKind::Double: return PyRef::check(PyFloat_FromDouble(value.as_double()));
        }
        break;
    case JsonKind::String: return new_str(value.as_string());
    case JsonKind::Array: {
        const JsonArray& items = value.as_array();
        // Every slot is filled in order; if a nested conversion throws, the list is dropped with
        // its remaining slots still empty, which list deallocation allows.
        PyRef list = PyRef::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), value_to_py(items[i]).release());
        }
        return list;
    }
    case JsonKind::Object: {
        // Keys are set in the tree's member order, so a key that repeats keeps the value of its
        // last member.
        PyRef dict = PyRef::check(PyDict_New());
        for (const JsonMember& member : value.as_object()) {
            PyRef key = new_str(member.key);
            PyRef item = value_to_py(member.value);
            check_status(PyDict_SetItem(dict.get(), key.get(), item.get()));
        }
        return dict;
    }
    }
    // Reached only for a number kind other than the three handled above.
    return PyRef::borrow(Py_None);
}

}  // namespace quelm_binding
