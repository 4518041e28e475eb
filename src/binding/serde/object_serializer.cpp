#include "binding/serde/object_serializer.hpp"

#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "binding/module_state.hpp"
#include "binding/serde/dict_entries.hpp"
#include "binding/serde/exception_text.hpp"
#include "binding/serde/special_types.hpp"
#include "binding/serde/value_conversion.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/py_ref.hpp"
#include "serde/cbor_writer.hpp"
#include "serde/json_writer.hpp"
#include "serde/msgpack_writer.hpp"

namespace quelm_binding {

namespace {

// The UTF-8 of a compact str where it can be read in place (an ASCII
// one's text, or what another kind keeps once made), else null; it never
// fails.
inline const char* utf8_in_place(PyObject* str, Py_ssize_t* size) noexcept {
    if (PyUnicode_IS_COMPACT_ASCII(str)) {
        *size = PyUnicode_GET_LENGTH(str);
        return reinterpret_cast<const char*>(reinterpret_cast<PyASCIIObject*>(str) + 1);
    }
    if (PyUnicode_IS_COMPACT(str)) {
        const auto* compact = reinterpret_cast<const PyCompactUnicodeObject*>(str);
        *size = compact->utf8_length;
        return compact->utf8;
    }
    return nullptr;
}

// The UTF-8 of a str: read in place where it can be, else through CPython
// (which keeps what it makes with a non-ASCII str, for the next time).
inline const char* utf8_of(PyObject* str, Py_ssize_t* size) noexcept {
    if (const char* utf8 = utf8_in_place(str, size)) return utf8;
    return PyUnicode_AsUTF8AndSize(str, size);
}

std::span<const std::uint8_t> bytes_of(PyObject* bytes) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(bytes)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// One walk. Every write returns false once the walk has failed; the
// failure is kept in `failure`.
template <class Writer>
class ObjectWalker {
public:
    ObjectWalker(Writer& writer, const SerdeState& names) noexcept : writer_(writer), names_(names) {}

    std::optional<WalkFailure> failure;

    bool write(PyObject* obj) {
        PyTypeObject* type = Py_TYPE(obj);
        // The exact built-in types first: none is a date, time, Decimal,
        // UUID or Enum, and none is bytes before it is a number, so the
        // order of the general walk holds for them.
        if (obj == Py_None) {
            writer_.null();
            return true;
        }
        if (type == &PyBool_Type) {
            writer_.boolean(obj == Py_True);
            return true;
        }
        if (type == &PyLong_Type) return write_int(obj);
        if (type == &PyUnicode_Type) return write_str(obj);
        if (type == &PyFloat_Type) {
            writer_.number(PyFloat_AS_DOUBLE(obj));
            return true;
        }
        if (type == &PyDict_Type) return write_dict(obj);
        if (type == &PyList_Type) return write_list(obj);
        if (type == &PyTuple_Type) return write_tuple(obj);
        if (type == &PyBytes_Type) return write_bytes(obj);
        return write_other(obj);
    }

private:
    // The commonest items of a container, written where the container is
    // walked without a call of write(): true when `obj` was one of them.
    [[gnu::always_inline]] bool write_common(PyObject* obj) {
        PyTypeObject* type = Py_TYPE(obj);
        if (type == &PyFloat_Type) {
            writer_.number(PyFloat_AS_DOUBLE(obj));
            return true;
        }
        if (type == &PyUnicode_Type) {
            Py_ssize_t size = 0;
            const char* utf8 = utf8_in_place(obj, &size);
            if (!utf8) return false;
            writer_.string(std::string_view(utf8, static_cast<std::size_t>(size)));
            return true;
        }
        if (type == &PyLong_Type && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(obj))) {
            writer_.signed_integer(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(obj)));
            return true;
        }
        return false;
    }

    bool fail(std::string description) {
        failure = WalkFailure{WalkFailure::Kind::Error, std::move(description)};
        return false;
    }
    bool fail_with_pending() { return fail(take_exception_text()); }
    // A value the format has no form for: raised as a TypeError.
    bool unsupported(std::string description) {
        failure = WalkFailure{WalkFailure::Kind::Unsupported, std::move(description)};
        return false;
    }
    bool unsupported_type(PyObject* obj) {
        return unsupported("Type is not serializable: " + std::string(type_name(obj)));
    }

    static constexpr bool is_json = std::is_same_v<Writer, quelm_serde::JsonWriter>;
    static constexpr bool is_cbor = std::is_same_v<Writer, quelm_serde::CborWriter>;

    // JSON has no byte strings (an array of numbers would read back as a
    // list, not bytes).
    bool write_bytes(PyObject* obj) {
        if constexpr (is_json) {
            return unsupported_type(obj);
        } else {
            writer_.byte_string(bytes_of(obj));
            return true;
        }
    }
    bool fault(const char* message) {
        failure = WalkFailure{WalkFailure::Kind::Fault, message};
        return false;
    }

    bool enter() {
        if (++depth_ <= max_walk_depth) return true;
        return fail("recursion limit reached: more than " + std::to_string(max_walk_depth) +
                    " nested containers or conversions (does the object contain itself?)");
    }
    void leave() noexcept { --depth_; }

    // An int: signed 64-bit, else unsigned 64-bit, else exactly as a big
    // integer where the format has one.
    bool write_int(PyObject* obj) {
        auto* number = reinterpret_cast<PyLongObject*>(obj);
        if (PyUnstable_Long_IsCompact(number)) {
            writer_.signed_integer(PyUnstable_Long_CompactValue(number));
            return true;
        }
        return write_index_value(obj) || write_big_int(obj);
    }

    // An int beyond 64 bits: JSON's digits, CBOR's bignum (tag 2, or tag 3
    // for -1 - n, but major type 1 down to -2**64); MessagePack has no form
    // for it. Kept out of line: the common integer path stays small.
    [[gnu::noinline, gnu::cold]] bool write_big_int(PyObject* integer) {
        if constexpr (is_json) {
            // int's own digits, whatever a subclass makes of str().
            PyRef digits = PyRef::steal(PyLong_Type.tp_repr(integer));
            if (!digits) return fail_with_pending();
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(digits.get(), &size);
            if (!utf8) return fail_with_pending();
            writer_.raw_number(std::string_view(utf8, static_cast<std::size_t>(size)));
            return true;
        } else if constexpr (is_cbor) {
            const int negative = PyObject_RichCompareBool(integer, names_.zero, Py_LT);
            if (negative < 0) return fail_with_pending();
            PyRef magnitude = negative ? PyRef::steal(PyNumber_Invert(integer)) : PyRef::borrow(integer);
            if (!magnitude) return fail_with_pending();
            constexpr int flags = Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER;
            const Py_ssize_t size = PyLong_AsNativeBytes(magnitude.get(), nullptr, 0, flags);
            if (size < 0) return fail_with_pending();
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
            if (PyLong_AsNativeBytes(magnitude.get(), bytes.data(), size, flags) < 0) return fail_with_pending();
            std::size_t skip = 0;
            while (skip < bytes.size() && bytes[skip] == 0) ++skip;
            if (negative && bytes.size() - skip <= 8) {
                // -1 - m for m up to 2**64 - 1 has a head of its own.
                std::uint64_t m = 0;
                for (std::size_t i = skip; i < bytes.size(); ++i) m = (m << 8) | bytes[i];
                writer_.negative_integer(m);
                return true;
            }
            writer_.tag(negative ? 3 : 2);
            writer_.byte_string(std::span<const std::uint8_t>(bytes).subspan(skip));
            return true;
        } else {
            return unsupported("int exceeds the 64-bit integer range");
        }
    }

    // For an int (or the result of __index__): true when written.
    bool write_index_value(PyObject* integer) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(integer, &overflow);
        if (overflow == 0) {
            if (v == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            writer_.signed_integer(v);
            return true;
        }
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(integer);
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
                writer_.unsigned_integer(u);
                return true;
            }
            PyErr_Clear();
        }
        return false;
    }

    // A float, a float subclass or anything with a float or index hook;
    // true when written. A failed conversion is no error.
    bool write_float_value(PyObject* obj) {
        if (!PyFloat_Check(obj)) {
            PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
            if (!nb || (!nb->nb_float && !nb->nb_index)) return false;
        }
        const double d = PyFloat_AsDouble(obj);
        if (d == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        writer_.number(d);
        return true;
    }

    bool write_str(PyObject* obj) {
        Py_ssize_t size = 0;
        const char* utf8 = utf8_of(obj, &size);
        if (!utf8) return fail_with_pending();
        writer_.string(std::string_view(utf8, static_cast<std::size_t>(size)));
        return true;
    }

    // Containers and objects of other types hold a reference of their own
    // while they are written: the container they came from may drop its
    // reference when Python code runs during the walk (to_dict, isoformat,
    // ...) and changes it. Scalars of the exact built-in types run no code
    // and are written at once, so they need none.
    bool write_dict(PyObject* dict) {
        const PyRef hold = PyRef::borrow(dict);
        if (!enter()) return false;
        DictEntries entries(dict);
        writer_.begin_map(static_cast<std::size_t>(entries.length()));
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        for (;;) {
            // Python code run for a value (to_dict, isoformat, ...) may
            // change the dict under the walk.
            const DictEntries::Step step = entries.next(key, value);
            if (step == DictEntries::Step::End) break;
            if (step != DictEntries::Step::Entry) return fault(DictEntries::fault_message(step));
            if (!entries.key_is_exact_str() && !PyUnicode_Check(key)) {
                return fail("TypeError: " + dict_key_message(key));
            }
            Py_ssize_t size = 0;
            const char* utf8 = utf8_of(key, &size);
            if (!utf8) return fail_with_pending();
            writer_.map_key(std::string_view(utf8, static_cast<std::size_t>(size)));
            if (!write_common(value) && !write(value)) return false;
        }
        writer_.end_map();
        leave();
        return true;
    }

    bool write_list(PyObject* list) {
        const PyRef hold = PyRef::borrow(list);
        if (!enter()) return false;
        const Py_ssize_t length = PyList_GET_SIZE(list);
        writer_.begin_array(static_cast<std::size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            // The count is already written: a list that shrinks under the
            // walk cannot be written faithfully.
            if (i >= PyList_GET_SIZE(list)) return fail("list changed size during iteration");
            PyObject* item = PyList_GET_ITEM(list, i);
            if (!write_common(item) && !write(item)) return false;
        }
        writer_.end_array();
        leave();
        return true;
    }

    bool write_tuple(PyObject* tuple) {
        const PyRef hold = PyRef::borrow(tuple);
        if (!enter()) return false;
        const Py_ssize_t length = PyTuple_GET_SIZE(tuple);
        writer_.begin_array(static_cast<std::size_t>(length));
        for (Py_ssize_t i = 0; i < length; ++i) {
            PyObject* item = PyTuple_GET_ITEM(tuple, i);
            if (!write_common(item) && !write(item)) return false;
        }
        writer_.end_array();
        leave();
        return true;
    }

    // The general decision order, for every type that is not one of the
    // exact built-ins above.
    bool write_other(PyObject* obj) {
        const PyRef hold = PyRef::borrow(obj);
        if (std::optional<bool> done = write_special(obj)) return *done;
        if (PyBytes_Check(obj)) return write_bytes(obj);
        if (PyIndex_Check(obj)) {
            PyRef integer = PyRef::steal(PyNumber_Index(obj));
            if (!integer) {
                PyErr_Clear();
            } else if (write_index_value(integer.get())) {
                return true;
            } else {
                return write_big_int(integer.get());
            }
        }
        if (write_float_value(obj)) return true;
        if (PyUnicode_Check(obj)) return write_str(obj);
        if (PyDict_Check(obj)) return write_dict(obj);
        if (PyList_Check(obj)) return write_list(obj);
        if (PyTuple_Check(obj)) return write_tuple(obj);
        for (PyObject* method : {names_.str_to_dict, names_.str_model_dump, names_.str_dict}) {
            PyRef bound = lookup(obj, method);
            if (!bound) continue;
            PyRef result = PyRef::steal(PyObject_CallNoArgs(bound.get()));
            if (!result) return fail_with_pending();
            return write_converted(result.get());
        }
        if (PyRef attributes = lookup(obj, names_.str___dict__)) return write_converted(attributes.get());
        return unsupported_type(obj);
    }

    bool write_converted(PyObject* result) {
        if (!enter()) return false;
        if (!write(result)) return false;
        leave();
        return true;
    }

    // An attribute, or null when looking it up raised anything.
    static PyRef lookup(PyObject* obj, PyObject* name) {
        PyObject* found = nullptr;
        if (PyObject_GetOptionalAttr(obj, name, &found) < 0) PyErr_Clear();
        return PyRef::steal(found);
    }

    // Dates and times by isoformat(), Decimal and UUID by str(), an Enum
    // member as its value (see special_types.hpp). nullopt for the rest.
    [[gnu::noinline]] std::optional<bool> write_special(PyObject* obj) {
        SpecialForm form;
        try {
            form = special_form(obj);
        } catch (const PythonError&) {
            return fail_with_pending();
        }
        switch (form) {
        case SpecialForm::None: return std::nullopt;
        case SpecialForm::IsoFormat: {
            PyRef text = PyRef::steal(PyObject_CallMethodNoArgs(obj, names_.str_isoformat));
            if (!text) return fail_with_pending();
            if (!PyUnicode_Check(text.get())) {
                return fail("TypeError: isoformat() returned " + std::string(type_name(text.get())) + ", not str");
            }
            return write_str(text.get());
        }
        case SpecialForm::Text: {
            PyRef text = PyRef::steal(PyObject_Str(obj));
            if (!text) return fail_with_pending();
            return write_str(text.get());
        }
        case SpecialForm::EnumValue: {
            PyRef value = PyRef::steal(PyObject_GetAttr(obj, names_.str_value));
            if (!value) return fail_with_pending();
            return write_converted(value.get());
        }
        }
        return std::nullopt;
    }

    Writer& writer_;
    const SerdeState& names_;
    std::size_t depth_ = 0;
};

}  // namespace

template <class Writer>
std::optional<WalkFailure> serialize_object(PyObject* obj, Writer& writer) {
    ObjectWalker<Writer> walker(writer, module_state().serde);
    if (!walker.write(obj)) return std::move(walker.failure);
    writer.finish();
    return std::nullopt;
}

template std::optional<WalkFailure> serialize_object(PyObject*, quelm_serde::JsonWriter&);
template std::optional<WalkFailure> serialize_object(PyObject*, quelm_serde::MsgPackWriter&);
template std::optional<WalkFailure> serialize_object(PyObject*, quelm_serde::CborWriter&);

}  // namespace quelm_binding
