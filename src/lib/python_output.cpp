// PythonOutput: the engine's lines written to sys.stdout, and the interrupt
// that arrives while one is written.
#include "python_output.hpp"

#include <new>
#include <string>

#include "errors.hpp"
#include "faults.hpp"

namespace velkora::py {
namespace {

// One attempt to write `line`: false with the write's error pending.
bool write_line(PyObject* stream, PyObject* line) {
  static PyObject* write_name = PyUnicode_InternFromString("write");
  if (write_name == nullptr) return false;
  return PyRef::steal(PyObject_CallMethodOneArg(stream, write_name, line)).get() != nullptr;
}

}  // namespace

void PythonOutput::write(std::string_view text) {
  PyObject* stdout_object = PySys_GetObject("stdout");  // borrowed
  if (stdout_object == nullptr || stdout_object == Py_None) return;
  PyRef keep = PyRef::borrow(stdout_object);
  PyRef line = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (line) {
    if (write_line(keep.get(), line.get())) return;
    // The interrupt may have come before the line was taken; write it again.
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      keep_interrupt();
      if (write_line(keep.get(), line.get())) return;
    }
  }
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  raise_fault("could not write to sys.stdout: " + take_error_description());
}

void PythonOutput::keep_interrupt() noexcept {
  if (interrupt_type_) {
    PyErr_Clear();
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  interrupt_type_ = PyRef::steal(type);
  interrupt_value_ = PyRef::steal(value);
  interrupt_traceback_ = PyRef::steal(traceback);
}

PyObject* PythonOutput::raise_kept_interrupt(PyObject* result) noexcept {
  if (!interrupt_type_) return result;
  if (result != nullptr) {
    Py_DECREF(result);
  } else if (PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef failure_type = PyRef::steal(type), failure = PyRef::steal(value),
          failure_traceback = PyRef::steal(traceback);
    if (failure && interrupt_value_) {
      if (failure_traceback) PyException_SetTraceback(failure.get(), failure_traceback.get());
      PyException_SetContext(interrupt_value_.get(), failure.release());
    }
  }
  PyErr_Restore(interrupt_type_.release(), interrupt_value_.release(),
                interrupt_traceback_.release());
  return nullptr;
}

}  // namespace velkora::py
