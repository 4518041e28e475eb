// The exception for a send on a connection that is gone.
#pragma once

#include "binding/toolkit/py_ref.hpp"

namespace quelm_binding {

// GIL held. Sets quelm.ClientDisconnected (an OSError, imported from the
// package at its first use) and returns the PythonError to throw.
PythonError client_disconnected();

}  // namespace quelm_binding
