// Reads the routes of a FastAPI or Starlette application.
#pragma once

#include <string>
#include <vector>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct RouteInfo {
    std::string method;  // upper case
    std::string path;    // the application's template, unchanged
};

// GIL held; throws PythonError (exceptions of the application propagate).
std::vector<RouteInfo> extract_routes(PyObject* app);

}  // namespace quelm_binding
