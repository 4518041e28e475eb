// The standard types the serializers write in a form of their own, told by
// type (isinstance against the real classes, imported once), never by the
// name of a class: a user class named Update or ExternalUUID is an
// ordinary object.
#pragma once

#include <cstdint>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

enum class SpecialForm : std::uint8_t {
    None,
    // datetime.date (and datetime.datetime), datetime.time and their
    // subclasses; also a class that is not one of them but is named like
    // one (ends in "datetime", "date" or "time") and has an isoformat
    // method: written as isoformat().
    IsoFormat,
    // decimal.Decimal, uuid.UUID and their subclasses: written as str().
    Text,
    // An enum.Enum member: written as its value.
    EnumValue,
};

// Throws PythonError when a module cannot be imported.
SpecialForm special_form(PyObject* obj);

}  // namespace quelm_binding
