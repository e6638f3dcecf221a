// PythonOutput: the engine's lines written to sys.stdout.
#include "python_output.hpp"

#include <Python.h>

#include <new>
#include <string>

#include "errors.hpp"
#include "faults.hpp"
#include "py_ref.hpp"

namespace velkora::py {

void PythonOutput::write(std::string_view text) {
  PyObject* stdout_object = PySys_GetObject("stdout");  // borrowed
  if (stdout_object == nullptr || stdout_object == Py_None) return;
  PyRef keep = PyRef::borrow(stdout_object);
  PyRef line = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  PyRef written;
  if (line) {
    static PyObject* write_name = PyUnicode_InternFromString("write");
    if (write_name != nullptr) {
      written = PyRef::steal(PyObject_CallMethodOneArg(keep.get(), write_name, line.get()));
    }
  }
  if (!written) {
    if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
      PyErr_Clear();
      throw std::bad_alloc();
    }
    raise_fault("could not write to sys.stdout: " + take_error_description());
  }
}

}  // namespace velkora::py
