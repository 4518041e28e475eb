/*
 * Defines the NativeSerde Python type, whose instances each box one SerdeEngine. Each method
 * parses its arguments with a static Signature and runs inside guarded(), which turns a thrown
 * PythonError into a failed call. JSON, MessagePack and CBOR output comes from walking the object
 * with serialize_object into an engine buffer, and their input is decoded straight into Python
 * objects. Protocol Buffers goes through a value tree in both directions. Serialization time is
 * added to a process-wide counter only after a serialize call has succeeded.
 */
#include "binding/serde/native_serde.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "binding/module_state.hpp"
#include "binding/serde/bytes_spill.hpp"
#include "binding/serde/direct_decode.hpp"
#include "binding/serde/format_name.hpp"
#include "binding/serde/object_serializer.hpp"
#include "binding/serde/quelm_buffer.hpp"
#include "binding/serde/serde_errors.hpp"
#include "binding/serde/value_conversion.hpp"
#include "binding/toolkit/args.hpp"
#include "binding/toolkit/errors.hpp"
#include "binding/toolkit/heap_type.hpp"
#include "metrics/call_timer.hpp"
#include "metrics/metrics.hpp"
#include "serde/cbor_writer.hpp"
#include "serde/json_diagnostics.hpp"
#include "serde/json_parse.hpp"
#include "serde/msgpack_decoder.hpp"
#include "serde/json_encoder.hpp"
#include "serde/json_writer.hpp"
#include "serde/msgpack_writer.hpp"
#include "serde/serde_engine.hpp"

namespace quelm_binding {

namespace {

using quelm_serde::ByteVector;
using quelm_serde::PooledBuffer;
using quelm_serde::SerdeEngine;
using quelm_serde::SerdeFormat;

// self must be a NativeSerde instance; the method table and getset below only pass such objects.
SerdeEngine& engine_of(PyObject* self) noexcept { return unbox<SerdeEngine>(self); }

// PyBytes_Check accepts bytes and its subclasses, so a bytearray or memoryview raises a TypeError
// naming the argument. The span points into the object's own storage and stays valid only while
// the argument is alive, which holds for the length of the call.
std::span<const std::uint8_t> bytes_argument(PyObject* obj, const char* name) {
    if (!PyBytes_Check(obj)) {
        raise_argument_type_error(name, "'" + std::string(type_name(obj)) + "' object cannot be converted to 'bytes'");
    }
    return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(obj))};
}

// An omitted format arrives as null and means JSON; a non-str raises TypeError before parse_format
// reads the name.
SerdeFormat format_argument(PyObject* obj) {
    if (!obj) return SerdeFormat::Json;
    if (!PyUnicode_Check(obj)) {
        raise_argument_type_error("format", "'" + std::string(type_name(obj)) + "' object cannot be converted to 'str'");
    }
    return parse_format(obj);
}

// PyRef::check throws PythonError when the bytes object could not be made.
PyRef bytes_copy(const ByteVector& bytes) {
    return PyRef::check(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

// Failures are sorted by kind. A Fault raises an invariant error without the prefix, then throws
// to leave the call. Unsupported raises the unsupported-type error. Any other kind becomes
// RuntimeError, e.g. "JSON serialization error: list changed size during iteration".
template <class Writer>
void write_object(PyObject* data, ByteVector& buffer, const char* error_prefix, quelm_serde::ByteSpill* spill) {
    Writer writer(buffer, spill);
    if (std::optional<WalkFailure> failure = serialize_object(data, writer)) {
        if (failure->kind == WalkFailure::Kind::Fault) {
            raise_invariant_error(failure->description);
            throw PythonError{};
        }
        if (failure->kind == WalkFailure::Kind::Unsupported) {
            throw raise_unsupported_type(error_prefix + failure->description);
        }
        throw raise(PyExc_RuntimeError, error_prefix + failure->description);
    }
}

// Writes `data` in `format` (one of the walked ones) into `buffer`; with a
// spill, an output that outgrows the buffer moves there (and the buffer
// comes back empty).
void write_walked(PyObject* data, SerdeFormat format, ByteVector& buffer, quelm_serde::ByteSpill* spill) {
    // Protobuf leaves the buffer untouched: both callers send it down the value-tree path before
    // reaching here.
    switch (format) {
    case SerdeFormat::Json:
        write_object<quelm_serde::JsonWriter>(data, buffer, "JSON serialization error: ", spill);
        break;
    case SerdeFormat::MsgPack:
        write_object<quelm_serde::MsgPackWriter>(data, buffer, "MessagePack serialization error: ", spill);
        break;
    case SerdeFormat::Cbor:
        write_object<quelm_serde::CborWriter>(data, buffer, "CBOR serialization error: ", spill);
        break;
    case SerdeFormat::Protobuf: break;
    }
}

// The pooled buffer holding `data` in `format`: a buffer of the engine's
// for the walked formats; Protocol Buffers output goes through the value
// tree and comes in a buffer of its own.
PooledBuffer serialize_into(SerdeEngine& engine, PyObject* data, SerdeFormat format) {
    // No spill is given, so the output grows inside the pooled buffer itself, and that whole
    // buffer goes to the caller.
    if (format == SerdeFormat::Protobuf) return engine.serialize_protobuf(py_to_value(data));
    PooledBuffer buffer = engine.pool_acquire();
    write_walked(data, format, buffer.bytes(), nullptr);
    return buffer;
}

// Added to the process-wide counter only when the call succeeds. Every
// addition to it is made with the GIL held (here and by the metrics
// collector's increment), so where there is a GIL a plain read and write
// serve, without the locked exchange of the general addition.
void count_serialization_time(const quelm_metrics::CallTimer& timer) noexcept {
    std::atomic<std::uint64_t>& counter = quelm_metrics::QUELM_SERIALIZATION_TIME_NS;
#ifdef Py_GIL_DISABLED
    quelm_metrics::add_saturating(counter, timer.elapsed_ns());
#else
    const std::uint64_t amount = timer.elapsed_ns();
    const std::uint64_t current = counter.load(std::memory_order_relaxed);
    // The test is written as amount > ceiling - current so that the sum is never formed when it
    // would pass the ceiling. For example, current = ceiling - 5 and amount = 10 stores the
    // ceiling. This relies on current never exceeding the ceiling, which holds because every write
    // shown saturates.
    counter.store(amount > quelm_metrics::counter_ceiling - current ? quelm_metrics::counter_ceiling : current + amount,
                  std::memory_order_relaxed);
#endif
}

// Any argument is refused, and the new engine is handed to Python as a new reference.
PyObject* serde_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    return guarded([&] {
        expect_no_arguments("NativeSerde", args, kwargs);
        return make_boxed<SerdeEngine>(type).release();
    });
}

PyObject* serde_serialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("serialize", {"data", "format"}, 1);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        // The timer covers the format check, the walk and the copy-out, but not argument parsing.
        const quelm_metrics::CallTimer timer;
        const SerdeFormat format = format_argument(a[1]);
        SerdeEngine& engine = engine_of(self);
        PyRef bytes;
        if (format == SerdeFormat::Protobuf) {
            // Protocol Buffers output is copied from the engine's pooled buffer into a fresh bytes
            // object.
            bytes = bytes_copy(engine.serialize_protobuf(py_to_value(a[0])).bytes());
        } else {
            // The output is copied out before this call returns: the
            // engine's kept buffer serves. One that outgrows it is
            // written on in the bytes object returned.
            BytesSpill spill(engine.spill_hint());
            // The loan holds the engine's kept buffer for this block only, which is why its
            // contents must be copied before the block ends.
            SerdeEngine::KeptLoan loan(engine);
            write_walked(a[0], format, loan.bytes(), &spill);
            // A spill that took the output already is the bytes object, so no second copy is made;
            // otherwise the loaned buffer is copied.
            bytes = spill.holds_output() ? spill.take() : bytes_copy(loan.bytes());
        }
        // Reached only when nothing above threw, so failed calls add no time.
        count_serialization_time(timer);
        return bytes.release();
    });
}

// Unlike serialize, no spill or kept buffer is used. The pooled buffer itself is wrapped in a
// QuelmBuffer, so the output is not copied into a bytes object.
PyObject* serde_serialize_to_buffer(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("serialize_to_buffer", {"data", "format"}, 1);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        const quelm_metrics::CallTimer timer;
        const SerdeFormat format = format_argument(a[1]);
        SerdeEngine& engine = engine_of(self);
        PyRef wrapped = wrap_pooled_buffer(serialize_into(engine, a[0], format));
        count_serialization_time(timer);
        return wrapped.release();
    });
}

PyObject* serde_deserialize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("deserialize", {"data", "format"}, 1);
        std::array<PyObject*, 2> a;
        sig.parse(args, nargs, kwnames, a);
        // data is checked before format, so a wrong data type is reported even when the format is
        // also wrong.
        const std::span<const std::uint8_t> data = bytes_argument(a[0], "data");
        const SerdeFormat format = format_argument(a[1]);
        // Straight into Python objects where the format's reader allows;
        // Protocol Buffers through the value tree.
        constexpr std::string_view failed = "Deserialization failed";
        if (format == SerdeFormat::Protobuf) {
            std::optional<quelm_serde::JsonValue> value = engine_of(self).deserialize_protobuf(data);
            // libprotobuf does not say where a message breaks.
            if (!value) throw raise_decode_error(failed, {"not a google.protobuf.Value message", 0}, a[0], false);
            return value_to_py(*value).release();
        }
        // The fourth enumerator, CBOR, is the only one left by this point.
        DirectDecode decoded = format == SerdeFormat::Json      ? json_to_python(data)
                               : format == SerdeFormat::MsgPack ? msgpack_to_python(data)
                                                                : cbor_to_python(data);
        // The last flag is true only for JSON input, matching serialize_msgpack's JSON parse
        // error.
        if (!decoded.value) throw raise_decode_error(failed, decoded.fault, a[0], format == SerdeFormat::Json);
        return decoded.value.release();
    });
}

// Converts JSON bytes to MessagePack through a value tree. The engine's pool supplies the output
// buffer, and no serialization time is counted.
PyObject* serde_serialize_msgpack(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("serialize_msgpack", {"data"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        const std::span<const std::uint8_t> data = bytes_argument(a[0], "data");
        quelm_serde::JsonParse parsed = quelm_serde::parse_json(data);
        if (!parsed.value) {
            // When parsing fails, the input is scanned again by locate_json_fault to find where it
            // broke.
            throw raise_decode_error("JSON parse error", quelm_serde::locate_json_fault(data), a[0], true);
        }
        PooledBuffer output = engine_of(self).serialize_msgpack(*parsed.value);
        return bytes_copy(output.bytes()).release();
    });
}

// self is unused: decoding needs no engine state, and the JSON text is written into a local
// vector.
PyObject* serde_deserialize_msgpack(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("deserialize_msgpack", {"data"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        const std::span<const std::uint8_t> data = bytes_argument(a[0], "data");
        quelm_serde::DecodeFault fault;
        std::optional<quelm_serde::JsonValue> value = quelm_serde::decode_msgpack(data, &fault);
        if (!value) throw raise_decode_error("MessagePack deserialization failed", fault, a[0], false);
        // A fresh byte string, not a pooled buffer: it is copied out once.
        ByteVector text;
        text.reserve(128);
        quelm_serde::encode_json(*value, text);
        return bytes_copy(text).release();
    });
}

PyObject* serde_get_type_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&] {
        static const Signature sig("get_type_name", {"obj"}, 1);
        std::array<PyObject*, 1> a;
        sig.parse(args, nargs, kwnames, a);
        // PyType_GetName gives a new str reference to the type's __name__ (or null with an
        // exception set), which is returned as is.
        return PyType_GetName(Py_TYPE(a[0]));
    });
}

// Runs outside guarded(): PyLong_FromSize_t throws no C++ exception and returns null with an
// exception set when it fails.
PyObject* get_pool_size(PyObject* self, void*) noexcept { return PyLong_FromSize_t(engine_of(self).pool_size()); }

// The "--" line after each signature lets CPython take the text before it as the method's
// __text_signature__.
PyDoc_STRVAR(class_doc,
             "NativeSerde()\n--\n\n"
             "Native serializer for JSON, MessagePack, CBOR and Protocol Buffers,\n"
             "writing into a pool of reusable buffers.\n"
             "\n"
             "Example::\n"
             "\n"
             "    from quelm._quelm_engine import NativeSerde\n"
             "\n"
             "    serde = NativeSerde()\n"
             "    data = serde.serialize({\"id\": 1, \"tags\": [\"a\", \"b\"]}, \"msgpack\")\n"
             "    serde.deserialize(data, \"msgpack\")  # {'id': 1, 'tags': ['a', 'b']}\n");

PyDoc_STRVAR(serialize_doc,
             "serialize($self, data, format=\"json\")\n--\n\n"
             "Serialize a Python object to bytes in the given format.\n"
             "\n"
             "JSON, MessagePack and CBOR are written in a single pass over the object,\n"
             "straight into the output buffer, without building an intermediate value\n"
             "tree. Protocol Buffers output still goes through an intermediate protobuf\n"
             "value (google.protobuf.Value).");

PyDoc_STRVAR(serialize_to_buffer_doc,
             "serialize_to_buffer($self, data, format=\"json\")\n--\n\n"
             "Serialize a Python object to a zero-copy QuelmBuffer.");

PyDoc_STRVAR(deserialize_doc,
             "deserialize($self, data, format=\"json\")\n--\n\n"
             "Deserialize bytes back to a native Python object.\n"
             "\n"
             "The result's dicts and lists are built directly from the decoded value tree,\n"
             "without re-encoding it to a JSON string first.");

PyDoc_STRVAR(serialize_msgpack_doc,
             "serialize_msgpack($self, data)\n--\n\n"
             "Convenience: serialize a JSON byte string to Msgpack bytes.");

PyDoc_STRVAR(deserialize_msgpack_doc,
             "deserialize_msgpack($self, data)\n--\n\n"
             "Convenience: deserialize Msgpack bytes and return JSON bytes.");

// Every method uses the fastcall-with-keywords convention that as_method adapts; the all-null
// entry ends the table.
PyMethodDef methods[] = {
    {"serialize", as_method(serde_serialize), METH_FASTCALL | METH_KEYWORDS, serialize_doc},
    {"serialize_to_buffer", as_method(serde_serialize_to_buffer), METH_FASTCALL | METH_KEYWORDS,
     serialize_to_buffer_doc},
    {"deserialize", as_method(serde_deserialize), METH_FASTCALL | METH_KEYWORDS, deserialize_doc},
    {"serialize_msgpack", as_method(serde_serialize_msgpack), METH_FASTCALL | METH_KEYWORDS, serialize_msgpack_doc},
    {"deserialize_msgpack", as_method(serde_deserialize_msgpack), METH_FASTCALL | METH_KEYWORDS,
     deserialize_msgpack_doc},
    {"get_type_name", as_method(serde_get_type_name), METH_FASTCALL | METH_KEYWORDS,
     "get_type_name($self, obj)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// pool_size has no setter, so it is read-only from Python.
PyGetSetDef getset[] = {
    {"pool_size", get_pool_size, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// boxed_dealloc destroys the boxed SerdeEngine along with the instance.
PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(serde_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(boxed_dealloc<SerdeEngine>)},
    {Py_tp_doc, const_cast<char*>(class_doc)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The instance size is the whole box holding the engine. Without Py_TPFLAGS_BASETYPE the type
// cannot be subclassed, and IMMUTABLETYPE forbids setting attributes on it.
PyType_Spec spec = {
    "quelm._quelm_engine.NativeSerde",
    sizeof(Boxed<SerdeEngine>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

// Builds the heap type from spec for the given module, so each module gets its own NativeSerde
// type object.
PyTypeObject* create_native_serde_type(PyObject* module) { return create_heap_type(module, &spec); }

}  // namespace quelm_binding
