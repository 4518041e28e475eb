// What a JSON decode into Python objects reuses from call to call: the
// document parser and the stack of object entries. Kept in the module
// state and used with the GIL held.
#pragma once

#include <simdjson.h>

#include <string_view>
#include <vector>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct JsonDecodeScratch {
    struct Member {
        std::string_view key;
        PyObject* value;  // owned while on the stack
    };
    simdjson::dom::parser parser;
    std::vector<Member> members;
    bool busy = false;
};

}  // namespace quelm_binding
