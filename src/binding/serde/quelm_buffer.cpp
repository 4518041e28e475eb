/*
 * Defines the QuelmBuffer heap type, whose instances each box one PooledBuffer and expose it
 * read-only through the buffer protocol, with to_bytes giving a copy and to_memoryview a view over
 * the same bytes. wrap_pooled_buffer moves a buffer into a new instance of the type kept in the
 * module state, so create_quelm_buffer_type must have run and its result been stored there before
 * any buffer is wrapped. Python code cannot construct one, and deallocation destroys the boxed
 * buffer.
 */
#include "binding/serde/quelm_buffer.hpp"

#include "binding/module_state.hpp"
#include "binding/toolkit/heap_type.hpp"

namespace quelm_binding {

namespace {

using quelm_serde::PooledBuffer;

PooledBuffer& buffer_of(PyObject* self) noexcept { return unbox<PooledBuffer>(self); }

// Any flags are accepted except a writable request, which PyBuffer_FillInfo refuses because
// readonly is passed as 1.
int buffer_get(PyObject* self, Py_buffer* view, int flags) noexcept {
    if (!view) {
        PyErr_SetString(PyExc_BufferError, "View is null");
        return -1;
    }
    PooledBuffer& buffer = buffer_of(self);
    // An empty vector may have no storage; a view still needs an address.
    static std::uint8_t empty = 0;
    // With zero length nothing is ever read through the address, so one shared static byte serves
    // every empty buffer.
    void* data = buffer.size() != 0 ? static_cast<void*>(buffer.bytes().data()) : &empty;
    // Read-only: a writable request gets the standard BufferError. The view
    // holds a reference to this object, which keeps the bytes alive.
    return PyBuffer_FillInfo(view, self, data, static_cast<Py_ssize_t>(buffer.size()), 1, flags);
}

PyObject* buffer_to_bytes(PyObject* self, PyObject*) noexcept {
    const PooledBuffer& buffer = buffer_of(self);
    // Copies all size() bytes, so the bytes object stays valid after this buffer and its storage
    // go back to the pool.
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(buffer.bytes().data()),
                                     static_cast<Py_ssize_t>(buffer.size()));
}

// The memoryview is built through buffer_get, so it is read-only and holds this object, and with
// it the pooled bytes, alive.
PyObject* buffer_to_memoryview(PyObject* self, PyObject*) noexcept { return PyMemoryView_FromObject(self); }

PyMethodDef methods[] = {
    {"to_bytes", buffer_to_bytes, METH_NOARGS, "to_bytes($self)\n--\n\nCopy the contents into a new bytes object."},
    {"to_memoryview", buffer_to_memoryview, METH_NOARGS,
     "to_memoryview($self)\n--\n\nA read-only memoryview over the contents, without a copy."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<PooledBuffer>)},
    {Py_tp_doc, const_cast<char*>("Serialized bytes held in a pooled buffer, readable without a copy.")},
    {Py_tp_methods, methods},
    {Py_bf_getbuffer, reinterpret_cast<void*>(buffer_get)},
    {0, nullptr},
};

// The basic size leaves room for the boxed PooledBuffer, and the immutable-type flag stops Python
// code from setting attributes on the class.
PyType_Spec spec = {
    "quelm._quelm_engine.QuelmBuffer",
    sizeof(Boxed<PooledBuffer>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* create_quelm_buffer_type(PyObject* module) { return create_heap_type(module, &spec); }

PyRef wrap_pooled_buffer(PooledBuffer buffer) {
    return make_boxed<PooledBuffer>(module_state().serde.buffer_type, std::move(buffer));
}

}  // namespace quelm_binding
