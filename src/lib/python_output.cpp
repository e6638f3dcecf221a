// PythonOutput: the engine's lines written to sys.stdout, the exceptions that
// are no error and arrive while one is written, and the bounded text of
// write faults of nested calls.
#include "python_output.hpp"

#include <new>
#include <source_location>
#include <string>
#include <utility>

#include "errors.hpp"
#include "faults.hpp"

namespace velkora::py {
namespace {

constexpr std::string_view kCouldNotWrite = "could not write to sys.stdout: ";

// The write fault a call of this thread ended with, kept until the write of
// the call around it reads it or the thread's outermost call ends. Touched
// with the interpreter lock held only.
struct NestedWriteFault {
  PyObject* exception = nullptr;  // the FaultException raised; owned
  std::string cause;
  std::uint64_t depth = 0;
};

thread_local NestedWriteFault t_nested;
thread_local int t_open_calls = 0;

void forget_nested_write_fault() noexcept {
  Py_CLEAR(t_nested.exception);
  t_nested.cause.clear();
  t_nested.depth = 0;
}

// The pending exception, normalised and left pending; borrowed.
PyObject* pending_exception() noexcept {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyErr_Restore(type, value, traceback);
  return value;
}

// One attempt to write `line`: false with the write's error pending.
bool write_line(PyObject* stream, PyObject* line) {
  static PyObject* write_name = PyUnicode_InternFromString("write");
  if (write_name == nullptr) return false;
  return PyRef::steal(PyObject_CallMethodOneArg(stream, write_name, line)).get() != nullptr;
}

}  // namespace

PythonOutput::PythonOutput() noexcept { ++t_open_calls; }

PythonOutput::~PythonOutput() {
  if (--t_open_calls == 0) forget_nested_write_fault();
}

void PythonOutput::write(std::string_view text) {
  PyObject* stdout_object = PySys_GetObject("stdout");  // borrowed
  if (stdout_object == nullptr || stdout_object == Py_None) return;
  PyRef keep = PyRef::borrow(stdout_object);
  PyRef line = PyRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (line && write_line(keep.get(), line.get())) return;
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception) && !fault_exception_pending()) {
    keep_exception();
    return;
  }
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  raise_write_fault();
}

void PythonOutput::raise_write_fault() {
  std::uint64_t depth = 1;
  std::string cause;
  if (t_nested.exception != nullptr && PyErr_Occurred() && pending_exception() == t_nested.exception) {
    PyErr_Clear();
    depth = t_nested.depth + 1;
    cause = std::move(t_nested.cause);
    forget_nested_write_fault();
  } else {
    cause = take_error_description();
  }
  fault_depth_ = depth;
  fault_cause_ = cause;
  if (depth == 1) raise_fault(std::string(kCouldNotWrite) + cause);
  // The innermost call wrote the diagnostic where the fault arose.
  std::string message(kCouldNotWrite);
  message += "a call of start_inference nested " + std::to_string(depth - 1) + " deep in the write ";
  message += kCouldNotWrite;
  message += cause;
  throw Fault(std::move(message), std::source_location::current());
}

void PythonOutput::keep_exception() noexcept {
  if (kept_type_) {
    PyErr_Clear();
    return;
  }
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  kept_type_ = PyRef::steal(type);
  kept_value_ = PyRef::steal(value);
  kept_traceback_ = PyRef::steal(traceback);
}

PyObject* PythonOutput::finish_call(PyObject* result) noexcept {
  if (!kept_type_) {
    if (result == nullptr && fault_depth_ > 0 && fault_exception_pending()) {
      PyObject* raised = pending_exception();
      if (raised != nullptr) {
        Py_INCREF(raised);
        Py_XSETREF(t_nested.exception, raised);
        t_nested.cause = std::move(fault_cause_);
        t_nested.depth = fault_depth_;
      }
    }
    return result;
  }
  if (result != nullptr) {
    Py_DECREF(result);
  } else if (PyErr_Occurred()) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef failure_type = PyRef::steal(type), failure = PyRef::steal(value),
          failure_traceback = PyRef::steal(traceback);
    if (failure && kept_value_) {
      if (failure_traceback) PyException_SetTraceback(failure.get(), failure_traceback.get());
      PyException_SetContext(kept_value_.get(), failure.release());
    }
  }
  PyErr_Restore(kept_type_.release(), kept_value_.release(), kept_traceback_.release());
  return nullptr;
}

}  // namespace velkora::py
