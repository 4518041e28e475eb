// What an application's finished task leaves behind: its outcome is taken
// (so asyncio reports nothing of its own) and an exception that escaped the
// application is logged with its traceback.
#pragma once

#include "binding/toolkit/py.hpp"

namespace quelm_binding {

// On the loop's thread, GIL held; leaves no exception pending. A cancelled
// task is not an error and logs nothing. True when an exception escaped the
// application.
bool settle_task(PyObject* task) noexcept;

}  // namespace quelm_binding
