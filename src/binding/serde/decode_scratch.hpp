// What a decode into Python objects reuses from call to call: the JSON
// document parser and the builder's entry stack. Kept in the module state
// and used with the GIL held.
#pragma once

#include <simdjson.h>

#include "binding/serde/python_builder.hpp"

namespace quelm_binding {

struct DecodeScratch {
    simdjson::dom::parser parser;
    PythonBuilder::Scratch builder;
    bool busy = false;
};

}  // namespace quelm_binding
