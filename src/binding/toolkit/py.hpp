// The one place that includes Python.h for the binding layer.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if !defined(NDEBUG)
#define QUELM_ASSERT_GIL() assert(PyGILState_Check())
#include <cassert>
#else
#define QUELM_ASSERT_GIL() ((void)0)
#endif
