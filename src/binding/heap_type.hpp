// Heap types from PyType_Spec holding one C++ value each.
//
// Boxed<T> places a T right after the object header; tp_new constructs it
// in place and the shared dealloc destroys it, frees the object and drops
// the reference every heap-type instance holds on its type.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "binding/errors.hpp"
#include "binding/py.hpp"
#include "binding/py_ref.hpp"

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

// Allocates an instance of `type` and constructs its value from args.
template <class T, class... Args>
PyRef make_boxed(PyTypeObject* type, Args&&... args) {
    PyRef obj = PyRef::check(type->tp_alloc(type, 0));
    new (&unbox<T>(obj.get())) T(std::forward<Args>(args)...);
    return obj;
}

template <class T>
void boxed_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    unbox<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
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
