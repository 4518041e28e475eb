// Heap types from PyType_Spec holding one C++ value each.
//
// Boxed<T> places a T right after the object header; tp_new constructs it
// in place and the shared dealloc destroys it, frees the object and drops
// the reference every heap-type instance holds on its type.
//
// A T that holds Python references declares traverse(visit, arg) and
// clear(); its type is made with Py_TPFLAGS_HAVE_GC and the boxed_traverse
// and boxed_clear slots, so the cyclic collector sees through it.
#pragma once

#include <concepts>
#include <new>
#include <string>
#include <utility>

#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/py.hpp"
#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
};

template <class T>
T& unbox(PyObject* self) noexcept {
    return reinterpret_cast<Boxed<T>*>(self)->value;
}

template <class T>
concept HoldsPythonReferences = requires(T& value, visitproc visit, void* arg) {
    { value.traverse(visit, arg) } -> std::same_as<int>;
    value.clear();
};

// Allocates an instance of `type` and constructs its value from args. If
// the constructor throws, the memory is freed without running a destructor
// for a value that never existed.
template <class T, class... Args>
PyRef make_boxed(PyTypeObject* type, Args&&... args) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw PythonError{};
    // Kept out of the collector's sight until the value exists.
    if constexpr (HoldsPythonReferences<T>) PyObject_GC_UnTrack(obj);
    try {
        new (&unbox<T>(obj)) T(std::forward<Args>(args)...);
    } catch (...) {
        type->tp_free(obj);
        Py_DECREF(type);
        throw;
    }
    if constexpr (HoldsPythonReferences<T>) PyObject_GC_Track(obj);
    return PyRef::steal(obj);
}

template <class T>
void boxed_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (HoldsPythonReferences<T>) PyObject_GC_UnTrack(self);
    unbox<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

template <HoldsPythonReferences T>
int boxed_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    // A heap type's instances keep their type alive.
    Py_VISIT(Py_TYPE(self));
    return unbox<T>(self).traverse(visit, arg);
}

template <HoldsPythonReferences T>
int boxed_clear(PyObject* self) noexcept {
    unbox<T>(self).clear();
    return 0;
}

// Casts a fastcall or keywords function to the PyCFunction slot type.
template <class F>
PyCFunction as_method(F* function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Creates the type bound to the module (so methods can find the module).
PyTypeObject* create_heap_type(PyObject* module, PyType_Spec* spec);

// tp_new for classes that Python may not instantiate directly:
// TypeError "No constructor defined for <name>".
PyObject* no_constructor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

}  // namespace quelm_binding
