// PyObjectSerializer: writes a Python object straight into a format writer
// (JSON, MessagePack or CBOR) in one recursive pass, with no value tree in
// between. Runs with the GIL held: it reads Python objects and may call
// back into Python (isoformat, to_dict, model_dump, dict, str).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "binding/toolkit/py.hpp"
#include "serde/serde_format.hpp"

namespace quelm_binding {

// Nested containers and conversions (to_dict and the like) one walk may go
// through. Real data stays far below; a list that contains itself or a
// to_dict that returns its own object reaches it and fails cleanly instead
// of exhausting the stack.
inline constexpr std::size_t max_walk_depth = quelm_serde::max_nesting;

struct WalkFailure {
    enum class Kind {
        // The object cannot be written; the caller reports it with the
        // format's message prefix.
        Error,
        // A value the format has no form for (a set, an unknown object, an
        // int beyond MessagePack's range); raised as a TypeError.
        Unsupported,
        // A broken invariant (a dict changed under the walk); the caller
        // raises it as an internal fault.
        Fault,
    };
    Kind kind;
    std::string description;
};

// nullopt on success. On failure the output holds a partial value and no
// Python exception is pending.
template <class Writer>
std::optional<WalkFailure> serialize_object(PyObject* obj, Writer& writer);

}  // namespace quelm_binding
