// Python-side error helpers: refused-type texts, error descriptions,
// FaultException and the barrier's handlers.
#include "errors.hpp"

#include "py_ref.hpp"

namespace velkora::py {
namespace {

// Created by the first fault of the process and kept until it ends.
PyObject* g_fault_exception = nullptr;

}  // namespace

void set_cannot_convert(PyObject* object, const char* target) noexcept {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!name) {
    PyErr_Clear();
    name = PyRef::steal(PyUnicode_FromString("<failed to extract type name>"));
    if (!name) return;
  }
  PyErr_Format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(), target);
}

std::string take_error_description() {
  if (!PyErr_Occurred()) return "unknown error";
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef t = PyRef::steal(type), v = PyRef::steal(value), tb = PyRef::steal(traceback);
  std::string out;
  if (t && PyType_Check(t.get())) {
    out = reinterpret_cast<PyTypeObject*>(t.get())->tp_name;
  } else {
    out = "error";
  }
  if (v) {
    PyRef text = PyRef::steal(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char* p = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
    if (p != nullptr && n > 0) {
      out += ": ";
      out.append(p, static_cast<std::size_t>(n));
    }
  }
  PyErr_Clear();
  return out;
}

PyObject* fault_exception_type() noexcept {
  if (g_fault_exception == nullptr) {
    g_fault_exception =
        PyErr_NewException("velkora_runtime.FaultException", PyExc_BaseException, nullptr);
  }
  return g_fault_exception;
}

bool fault_exception_pending() noexcept {
  return g_fault_exception != nullptr && PyErr_ExceptionMatches(g_fault_exception);
}

void set_fault_exception(std::string_view message) noexcept {
  PyErr_Clear();
  PyObject* type = fault_exception_type();
  if (type == nullptr) return;  // its creation left an error pending
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

void on_fault(std::string_view message) noexcept { set_fault_exception(message); }

void on_out_of_memory() noexcept {
  PyErr_Clear();
  PyErr_NoMemory();
}

// Where such an exception was thrown is not known here (it carries no
// location), so the diagnostic says so rather than naming this barrier.
void on_other_exception(const char* what) noexcept {
  write_fault_diagnostic(what);
  set_fault_exception(what);
}

}  // namespace velkora::py
