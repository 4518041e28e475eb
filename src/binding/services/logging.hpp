// init_logging: switches on the native log output.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

extern PyMethodDef init_logging_def;

}  // namespace quelm_binding
