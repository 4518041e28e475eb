/*
 * Turns the positional arrays, keyword-name tuples and dicts that CPython passes into one borrowed
 * slot per parameter, and converts single arguments to C++ values. Signature interns its names
 * once; parse matches each keyword by pointer first and by value second, then checks the required
 * prefix. parse_call flattens a tuple and dict into the same layout and hands it to parse. Each
 * conversion failure sets a Python TypeError or OverflowError naming the argument and throws
 * PythonError, which guarded() turns into a null result.
 */
#include "binding/toolkit/args.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "binding/toolkit/errors.hpp"

namespace quelm_binding {

namespace {

[[noreturn]] void throw_type_error(const std::string& message) { throw raise(PyExc_TypeError, message); }

std::string quoted(const char* name) { return std::string("'") + name + "'"; }

}  // namespace

std::string_view type_name(PyObject* obj) noexcept { return _PyType_Name(Py_TYPE(obj)); }

// Throws PythonError with the CPython error pending if any name cannot be interned.
Signature::Signature(const char* function, std::initializer_list<const char*> names, std::size_t required)
    : function_(function), names_(names), required_(required) {
    interned_.reserve(names_.size());
    for (const char* n : names_) {
        PyObject* s = PyUnicode_InternFromString(n);
        if (!s) throw PythonError{};
        interned_.push_back(s);
    }
}

// Returns the parameter index of a keyword name, or -1 when none matches.
std::ptrdiff_t Signature::find_keyword(PyObject* key) const noexcept {
    for (std::size_t i = 0; i < interned_.size(); ++i) {
        if (interned_[i] == key) return static_cast<std::ptrdiff_t>(i);
    }
    // Keys built at run time are not interned: compare by value.
    for (std::size_t i = 0; i < interned_.size(); ++i) {
        if (PyUnicode_Check(key) && PyUnicode_Compare(interned_[i], key) == 0) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void Signature::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) const {
    const std::size_t count = names_.size();
    // Slots start null so that omitted arguments, and the duplicate test below, read as null.
    std::fill(out.begin(), out.end(), nullptr);
    // PyVectorcall_NARGS strips the offset flag bit a caller may set in nargs, so 2 with that bit
    // set still counts as 2.
    const auto given = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    if (given > count) {
        // With two names, both required, and three given: "f() takes 2 positional arguments but 3
        // were given"; any optional parameter adds "at most ".
        throw_type_error(function_ + "() takes " + (required_ == count ? "" : "at most ") + std::to_string(count) +
                         " positional argument" + (count == 1 ? "" : "s") + " but " + std::to_string(given) +
                         (given == 1 ? " was" : " were") + " given");
    }
    for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
    // Keyword values follow the positional ones in args, in kwnames order.
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        std::ptrdiff_t slot = find_keyword(key);
        if (slot < 0) {
            throw_type_error(function_ + "() got an unexpected keyword argument '" + std::string(PyUnicode_AsUTF8(key)) +
                             "'");
        }
        // A keyword naming a slot already filled, by position or by an earlier keyword, is a
        // duplicate.
        if (out[slot]) throw_type_error(function_ + "() got multiple values for argument " + quoted(names_[slot]));
        out[slot] = args[given + static_cast<std::size_t>(k)];
    }
    // Only the first required_ slots are mandatory, so required names must come first in the list.
    for (std::size_t i = 0; i < required_; ++i) {
        if (!out[i]) throw_type_error(function_ + "() missing required argument " + quoted(names_[i]));
    }
}

// Rebuilds the vectorcall layout: positional items, then each dict value, with a new tuple of the
// dict's keys as kwnames.
void Signature::parse_call(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const Py_ssize_t nkw = kwargs ? PyDict_GET_SIZE(kwargs) : 0;
    // Borrowed: the tuple and the dict outlive the call.
    std::vector<PyObject*> flat;
    flat.reserve(static_cast<std::size_t>(nargs + nkw));
    for (Py_ssize_t i = 0; i < nargs; ++i) flat.push_back(PyTuple_GET_ITEM(args, i));
    PyRef kwnames;
    if (nkw > 0) {
        // The tuple owns a new reference to each key and is freed by the PyRef when parse returns
        // or throws.
        kwnames = PyRef::check(PyTuple_New(nkw));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key, *value;
        // One PyDict_Next walk fills both, so key k in kwnames lines up with its value at
        // flat[nargs + k].
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
            flat.push_back(value);
        }
    }
    // This nargs carries no vectorcall flag, so parse sees exactly the tuple size.
    parse(flat.data(), nargs, kwnames.get(), out);
}

void expect_no_arguments(const char* function, PyObject* args, PyObject* kwargs) {
    // An empty kwargs dict counts as no keywords.
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
        throw_type_error(std::string(function) + "() takes no arguments");
    }
}

void raise_argument_type_error(const char* name, std::string_view reason) {
    throw_type_error("argument " + quoted(name) + ": " + std::string(reason));
}

std::string_view to_str(PyObject* obj, const char* name) {
    // Subclasses of str pass; a str that cannot be encoded, such as one with lone surrogates,
    // fails in PyUnicode_AsUTF8AndSize and that error stays pending.
    if (!PyUnicode_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object cannot be converted to 'str'");
    }
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!data) throw PythonError{};
    return {data, static_cast<std::size_t>(size)};
}

double to_double(PyObject* obj, const char* name) {
    // Floats and float subclasses are read directly, without calling a conversion.
    if (PyFloat_Check(obj)) return PyFloat_AS_DOUBLE(obj);
    PyNumberMethods* number = Py_TYPE(obj)->tp_as_number;
    // bool passes as an int subclass, so True converts to 1.0.
    if (!PyLong_Check(obj) && !(number && (number->nb_float || number->nb_index))) {
        raise_argument_type_error(name, "must be real number, not " + std::string(type_name(obj)));
    }
    const double value = PyFloat_AsDouble(obj);
    // -1.0 is also a real result, so only a pending error marks failure; 10**400, for instance,
    // overflows and is reworded to name the argument.
    if (value == -1.0 && PyErr_Occurred()) {
        if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            throw raise(PyExc_OverflowError,
                        "argument " + quoted(name) + ": int too large to convert to float");
        }
        // Any other error, such as one raised by a user __float__, stays pending.
        throw PythonError{};
    }
    return value;
}

bool to_bool(PyObject* obj, const char* name) {
    // Only True and False themselves pass here; the ints 1 and 0 fall through and are refused.
    if (PyBool_Check(obj)) return obj == Py_True;
    // numpy's bool scalar is not a bool subclass; accept it by type name.
    const char* full = Py_TYPE(obj)->tp_name;
    // Compared against the full dotted tp_name; PyObject_IsTrue may still fail, which check_status
    // turns into a throw.
    if (std::strcmp(full, "numpy.bool") == 0 || std::strcmp(full, "numpy.bool_") == 0) {
        int truth = PyObject_IsTrue(obj);
        check_status(truth);
        return truth == 1;
    }
    raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object cannot be converted to 'bool'");
}

std::uint64_t to_unsigned(PyObject* obj, const char* name, std::uint64_t max, std::string_view range_name) {
    // bool passes through __index__, so True gives 1; float subclasses are refused even if they
    // define __index__.
    if (PyFloat_Check(obj) || !PyIndex_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object cannot be interpreted as an integer");
    }
    PyRef number = PyRef::check(PyNumber_Index(obj));
    // PyNumber_Index gives an exact int; negatives and values above 2**64-1 set OverflowError
    // here.
    unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
    bool out_of_range = false;
    // UINT64_MAX is also the error sentinel, so only a pending error marks failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Negative or wider than 64 bits.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw PythonError{};
        PyErr_Clear();
        out_of_range = true;
    }
    // Both cases share one message: to_uint<std::uint16_t> of 70000 gives "argument 'x': 70000 is
    // out of range for an unsigned 16-bit integer" for a parameter named x.
    if (out_of_range || value > max) {
        PyRef text = PyRef::check(PyObject_Str(number.get()));
        throw raise(PyExc_OverflowError, "argument '" + std::string(name) + "': " + PyUnicode_AsUTF8(text.get()) +
                                             " is out of range for " + std::string(range_name));
    }
    return value;
}

}  // namespace quelm_binding

namespace quelm_binding {

// Same acceptance rules as to_unsigned, but bounded to -2**31..2**31-1.
int to_int32(PyObject* obj, const char* name) {
    if (PyFloat_Check(obj) || !PyIndex_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object cannot be interpreted as an integer");
    }
    PyRef number = PyRef::check(PyNumber_Index(obj));
    int overflow = 0;
    // overflow flags values beyond long long without setting an error, so the check that follows
    // sees only other failures.
    long long value = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw PythonError{};
    // 2**31 fits in long long yet exceeds INT32_MAX, so it raises OverflowError quoting the value.
    if (overflow != 0 || value < INT32_MIN || value > INT32_MAX) {
        PyRef text = PyRef::check(PyObject_Str(number.get()));
        throw raise(PyExc_OverflowError, "argument '" + std::string(name) + "': " + PyUnicode_AsUTF8(text.get()) +
                                             " is out of range for a signed 32-bit integer");
    }
    return static_cast<int>(value);
}

}  // namespace quelm_binding
