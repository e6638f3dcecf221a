// Python-side error helpers of the module: the refused-type texts, the
// description of a pending Python error, FaultException, and the one fault
// barrier through which every entry point reaches native code.
//
// Called with the interpreter lock held, on the calling thread only.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "faults.hpp"

namespace velkora::py {

// Sets the TypeError "'{qualname}' object cannot be converted to '{target}'",
// {qualname} being the __qualname__ of the object's type ("int", "NoneType").
void set_cannot_convert(PyObject* object, const char* target) noexcept;

// Takes the pending Python error (clearing it) and describes it as
// "TypeName: text"; "unknown error" when none is pending.
std::string take_error_description();

// The FaultException type, created on first use (base BaseException only,
// module part "velkora_runtime"); nullptr with a pending error if it cannot
// be created.
PyObject* fault_exception_type() noexcept;

// Whether the pending exception is a FaultException (false when none is
// pending, or no fault has made the type yet).
bool fault_exception_pending() noexcept;

// Makes a FaultException carrying `message` the pending exception.
void set_fault_exception(std::string_view message) noexcept;

// What the barrier does with each kind of C++ exception; each leaves the
// matching Python exception pending.
void on_fault(std::string_view message) noexcept;
void on_out_of_memory() noexcept;
void on_other_exception(const char* what) noexcept;

// The one fault barrier: runs `body` (which returns a new reference, or
// nullptr with a pending Python error) and turns every C++ exception that
// leaves it into a pending Python exception: Fault -> FaultException with
// its message, std::bad_alloc -> MemoryError, anything else ->
// FaultException with its what(). The diagnostic of a Fault was written
// where it was raised; the others get theirs here, which says that their
// location is not known.
template <class Body>
PyObject* fault_barrier(Body&& body) noexcept {
  try {
    return body();
  } catch (const Fault& fault) {
    on_fault(fault.message());
  } catch (const std::bad_alloc&) {
    on_out_of_memory();
  } catch (const std::exception& e) {
    on_other_exception(e.what());
  } catch (...) {
    on_other_exception("unknown native exception");
  }
  return nullptr;
}

}  // namespace velkora::py
