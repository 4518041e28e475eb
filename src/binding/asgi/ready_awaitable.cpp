#include "binding/asgi/ready_awaitable.hpp"

#include "binding/module_state.hpp"
#include "binding/toolkit/heap_type.hpp"

namespace quelm_binding {

namespace {

struct Ready {
    PyRef value;

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(value.get());
        return 0;
    }
    void clear() { value.reset(); }
};

PyObject* self_again(PyObject* self) noexcept { return Py_NewRef(self); }

// Ends the iteration at once with the value: no exception for None (the
// interpreter takes a plain end as None), StopIteration(value) otherwise.
PyObject* finish(PyObject* self) noexcept {
    PyObject* value = unbox<Ready>(self).value.get();
    if (!value || value == Py_None) return nullptr;
    // An instance, so that a tuple value is not taken for the arguments.
    const PyRef stop = PyRef::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (stop) PyErr_SetObject(PyExc_StopIteration, stop.get());
    return nullptr;
}

PyType_Slot ready_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Ready>)},
    {Py_tp_traverse, reinterpret_cast<void*>(boxed_traverse<Ready>)},
    {Py_tp_clear, reinterpret_cast<void*>(boxed_clear<Ready>)},
    {Py_am_await, reinterpret_cast<void*>(self_again)},
    {Py_tp_iter, reinterpret_cast<void*>(self_again)},
    {Py_tp_iternext, reinterpret_cast<void*>(finish)},
    {0, nullptr},
};
PyType_Spec ready_spec = {"quelm._quelm_engine.ReadyAwaitable", sizeof(Boxed<Ready>), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION |
                              Py_TPFLAGS_HAVE_GC,
                          ready_slots};

}  // namespace

PyTypeObject* create_ready_awaitable_type(PyObject* module) { return create_heap_type(module, &ready_spec); }

PyRef ready_awaitable(PyObject* value) {
    return make_boxed<Ready>(module_state().asgi.ready_type, Ready{PyRef::borrow(value)});
}

PyObject* ready_none() {
    AsgiState& st = module_state().asgi;
    // Lives as long as the module's state, as the types do.
    if (!st.ready_none) st.ready_none = ready_awaitable(Py_None).release();
    return Py_NewRef(st.ready_none);
}

}  // namespace quelm_binding
