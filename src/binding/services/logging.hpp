// init_logging: switches on the native log output.
#pragma once

#include <string_view>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

extern PyMethodDef init_logging_def;

// The command line's --log-level: "critical", "error", "warning", "info",
// "debug" or "trace" for every target; colour only on a terminal. False for
// another name. A second installation keeps the first configuration.
bool install_log_level(std::string_view level);

}  // namespace quelm_binding
