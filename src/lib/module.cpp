// The extension module Velkora: its definition, its initialisation entry
// PyInit_Velkora (the only exported symbol), the registration of
// start_inference, and the call entry raw_start_inference. Both entries run
// their work behind the one fault barrier, so no C++ exception ever reaches
// the interpreter.
//
// Cost: import creates one module and one function object; a call adds
// nothing beyond the argument stage.
#include <Python.h>

#include "arguments.hpp"
#include "call_guard.hpp"
#include "errors.hpp"
#include "faults.hpp"
#include "py_ref.hpp"
#include "python_output.hpp"

namespace velkora::py {
namespace {

// The call entry, in the fast-call convention with keyword names. The module
// argument is always absent: the function is bound to no module. An exception
// kept from a write (an interrupt, SystemExit) is raised only here, after the
// call has ended.
PyObject* raw_start_inference(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
  const NestingGuard nesting;
  if (!nesting.entered()) return nullptr;
  PythonOutput output;
  PyObject* result = fault_barrier([&] {
    const CallGuard one_call_at_a_time;
    return call_start_inference(args, nargs, kwnames, output);
  });
  return output.finish_call(result);
}

// The module is made for Python 3.11 alone. The C API version number (1013)
// is shared by several minor releases, so the release itself is checked:
// building against headers of another minor version is an error here rather
// than a failure or a warning at import.
static_assert((PY_VERSION_HEX & 0xFFFF0000) == 0x030B0000,
              "Velkora is made for Python 3.11; these are the headers of another version");
// The C API version handed to the module creation: that of Python 3.11.
constexpr int INTERPRETER_API_VERSION = 1013;
static_assert(INTERPRETER_API_VERSION == PYTHON_API_VERSION,
              "Velkora is made for the C API of Python 3.11 (API version 1013)");

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "Velkora",  // m_name
    "",         // m_doc: present and empty
    0,          // m_size
    nullptr,    // m_methods
    nullptr,    // m_slots: one-phase initialisation
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

// The method description of start_inference; the function object refers to
// it for the life of the process.
PyMethodDef g_start_inference_def = {};

// Registers start_inference in `module` and appends its name to __all__.
// Returns false with a pending Python error; a failure to append is a fault.
bool add_function(PyObject* module) {
  using FastCallWithKeywords =
      PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
  const FastCallWithKeywords entry = &raw_start_inference;
  g_start_inference_def.ml_name = "start_inference";
  g_start_inference_def.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
  g_start_inference_def.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  g_start_inference_def.ml_doc = "";

  PyRef function = PyRef::steal(PyCMethod_New(&g_start_inference_def, nullptr, nullptr, nullptr));
  if (!function) return false;

  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return false;
  if (!PyUnicode_Check(name.get())) {
    set_cannot_convert(name.get(), "PyString");
    return false;
  }

  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (all) {
    if (!PyList_Check(all.get())) {
      set_cannot_convert(all.get(), "PyList");
      return false;
    }
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return false;
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }

  if (PyList_Append(all.get(), name.get()) < 0) {
    raise_fault("could not append __name__ to __all__: " + take_error_description());
  }
  return PyObject_SetAttr(module, name.get(), function.get()) == 0;
}

// Creates the module from MODULE_DEF and runs its body.
PyObject* create_module() {
  PyRef module = PyRef::steal(PyModule_Create2(&MODULE_DEF, INTERPRETER_API_VERSION));
  if (!module) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
    return nullptr;
  }
  if (!add_function(module.get())) return nullptr;
  return module.release();
}

}  // namespace
}  // namespace velkora::py

PyMODINIT_FUNC PyInit_Velkora() noexcept {
  return velkora::py::fault_barrier([] { return velkora::py::create_module(); });
}
