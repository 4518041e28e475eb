/*
 * Gives Python a cancellation token type whose instances each box a shared atomic flag, false when
 * made. cancel() sets the flag and is_cancelled() reads it, both with sequentially consistent
 * ordering. create_cancellation_token_type builds the type from the spec below as a heap type of
 * the module.
 */
#include "binding/scheduler/cancellation_token.hpp"

#include <atomic>
#include <memory>

#include "binding/toolkit/args.hpp"
#include "binding/toolkit/heap_type.hpp"

namespace quelm_binding {

namespace {

// Shared, so that native code may hold the flag beyond the Python object.
using Flag = std::shared_ptr<std::atomic<bool>>;

// Rejects any argument, then boxes a fresh false flag into a new instance of `type`; release()
// hands that reference to the caller.
PyObject* token_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        expect_no_arguments("PyCancellationToken", args, kwargs);
        return make_boxed<Flag>(type, std::make_shared<std::atomic<bool>>(false)).release();
    });
}

// One-way: nothing here clears the flag, so a second cancel changes nothing and the token stays
// cancelled.
PyObject* cancel(PyObject* self, PyObject*) noexcept {
    unbox<Flag>(self)->exchange(true, std::memory_order_seq_cst);
    Py_RETURN_NONE;
}

PyObject* is_cancelled(PyObject* self, PyObject*) noexcept {
    return PyBool_FromLong(unbox<Flag>(self)->load(std::memory_order_seq_cst));
}

PyMethodDef methods[] = {
    {"cancel", cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"is_cancelled", is_cancelled, METH_NOARGS, "is_cancelled($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(token_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<Flag>)},
    {Py_tp_doc, const_cast<char*>("PyCancellationToken()\n--\n\n")},
    {Py_tp_methods, methods},
    {0, nullptr},
};

// Instances are sized for the boxed flag, and the immutable-type flag stops Python code from
// setting attributes on the type.
PyType_Spec spec = {
    "quelm._quelm_engine.PyCancellationToken",
    sizeof(Boxed<Flag>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_cancellation_token_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
