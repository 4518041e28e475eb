// Module state of the serialization classes: their types and the attribute
// names the object walk looks up, interned once per process.
#pragma once

#include <array>
#include <memory>
#include <utility>

#include "binding/serde/key_cache.hpp"
#include "binding/toolkit/py.hpp"
#include "serde/serde_format.hpp"

namespace quelm_binding {

struct DecodeScratch;

struct SerdeState {
    PyTypeObject* serde_type = nullptr;
    PyTypeObject* buffer_type = nullptr;
    PyObject* str_isoformat = nullptr;
    PyObject* str_to_dict = nullptr;
    PyObject* str_model_dump = nullptr;
    PyObject* str_dict = nullptr;
    PyObject* str___dict__ = nullptr;
    PyObject* str_lower = nullptr;
    PyObject* str_value = nullptr;
    PyObject* zero = nullptr;
    // Exception classes (see serde_errors.hpp).
    PyObject* unsupported_type_error = nullptr;
    PyObject* decode_error = nullptr;
    PyObject* json_decode_error = nullptr;
    // Interned format names and the formats they select.
    std::array<std::pair<PyObject*, quelm_serde::SerdeFormat>, 4> format_names{};
    // Dict keys of decoded documents.
    KeyCache keys;
    std::unique_ptr<DecodeScratch> decode_scratch;

    // Throws PythonError.
    void init();
    SerdeState();
    ~SerdeState();
};

}  // namespace quelm_binding
