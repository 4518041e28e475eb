// Reads the routes of a FastAPI or Starlette application, and says whether
// they tell every path the application serves.
#pragma once

#include <string>
#include <vector>

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

struct RouteInfo {
    std::string method;  // upper case
    std::string path;    // the application's template, with its prefixes
};

struct ExtractedRoutes {
    std::vector<RouteInfo> routes;
    // False when some entry could not be read exactly (a route class or a
    // router not known here, a host route, a route for every method) or the
    // application shows no routes at all: a path none of `routes` takes may
    // then still be the application's.
    bool complete = true;
};

// GIL held; throws PythonError (exceptions of the application propagate).
ExtractedRoutes extract_routes(PyObject* app);

}  // namespace quelm_binding
