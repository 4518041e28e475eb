// Argument parsing for METH_FASTCALL | METH_KEYWORDS methods and argument
// conversion. Every conversion failure names the argument:
// TypeError "argument '<name>': <reason>", OverflowError for an integer
// outside the parameter's range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// One callable's parameter list: positional-or-keyword names, the first
// `required` of them mandatory. Construct once (a function-local static);
// the names are interned so keywords usually match by pointer.
class Signature {
public:
    Signature(const char* function, std::initializer_list<const char*> names, std::size_t required);

    // Fills `out` (one slot per name) with borrowed references, null where an
    // optional argument was omitted. Throws PythonError with TypeError set.
    void parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::span<PyObject*> out) const;

    // The same for a tp_new or tp_init call (a tuple and a dict).
    void parse_call(PyObject* args, PyObject* kwargs, std::span<PyObject*> out) const;

private:
    std::ptrdiff_t find_keyword(PyObject* key) const noexcept;

    std::string function_;
    std::vector<const char*> names_;
    std::vector<PyObject*> interned_;  // kept for the life of the process
    std::size_t required_;
};

// Refuses any argument at all ("QuelmEngine() takes no arguments").
void expect_no_arguments(const char* function, PyObject* args, PyObject* kwargs);

[[noreturn]] void raise_argument_type_error(const char* name, std::string_view reason);

// str -> UTF-8 view, valid while the str object lives.
std::string_view to_str(PyObject* obj, const char* name);
inline std::string to_string(PyObject* obj, const char* name) { return std::string(to_str(obj, name)); }

// Python bool (or numpy's bool scalar) -> bool; int and others refused.
bool to_bool(PyObject* obj, const char* name);

// Integer (any object with __index__, not float) -> unsigned value in
// 0..max; OverflowError outside it.
std::uint64_t to_unsigned(PyObject* obj, const char* name, std::uint64_t max, std::string_view range_name);

template <class T>
T to_uint(PyObject* obj, const char* name);

template <>
inline std::uint16_t to_uint<std::uint16_t>(PyObject* obj, const char* name) {
    return static_cast<std::uint16_t>(to_unsigned(obj, name, UINT16_MAX, "an unsigned 16-bit integer"));
}
template <>
inline std::uint32_t to_uint<std::uint32_t>(PyObject* obj, const char* name) {
    return static_cast<std::uint32_t>(to_unsigned(obj, name, UINT32_MAX, "an unsigned 32-bit integer"));
}
template <>
inline std::uint64_t to_uint<std::uint64_t>(PyObject* obj, const char* name) {
    return to_unsigned(obj, name, UINT64_MAX, "an unsigned 64-bit integer");
}

// float, int (or another object with __float__ or __index__) -> double;
// OverflowError for an int beyond the double range.
double to_double(PyObject* obj, const char* name);

// Integer -> signed 32-bit value; OverflowError outside its range.
int to_int32(PyObject* obj, const char* name);

// The type name used in messages ("'int' object ...").
std::string_view type_name(PyObject* obj) noexcept;

}  // namespace quelm_binding
