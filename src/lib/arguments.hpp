// The argument stage of start_inference: matching of the 54 parameters by
// position or keyword, conversion of each value to its native type in
// parameter order, the call of the native body, and conversion of the
// twelve result lists to Python.
//
// Called on the calling thread with the interpreter lock held, behind the
// fault barrier of the call entry.
#pragma once

#include <Python.h>

#include "output.hpp"

namespace velkora::py {

// Returns a new reference to the result list, or nullptr with a pending
// Python exception (an argument error, or a failure to build the result).
// The run's lines go to `out`. Faults of the native body leave it as C++
// exceptions.
PyObject* call_start_inference(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                               Output& out);

// Replaces the pending exception, when its type is exactly TypeError, by a
// TypeError "argument 'NAME': " followed by its text; leaves any other
// exception as it is.
void wrap_argument_error(const char* name) noexcept;

}  // namespace velkora::py
