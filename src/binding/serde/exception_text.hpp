// The text a failed serialization reports for a Python exception.
#pragma once

#include <string>

namespace quelm_binding {

// "<qualified type name>: <str(exception)>" of the pending exception,
// which is cleared.
std::string take_exception_text();

}  // namespace quelm_binding
