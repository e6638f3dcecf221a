// PythonOutput: the Output that the module hands to the engine. Every line
// goes to the current sys.stdout through its write method, so the engine's
// lines appear in order with the caller's own prints (and are captured where
// the caller redirects sys.stdout).
//
// An exception from write that is no error (KeyboardInterrupt, SystemExit,
// GeneratorExit, any BaseException that is not an Exception, except
// FaultException) does not end the call: it is kept, the line is not written
// again (print does not repeat an interrupted write either), the call runs
// on, and the kept exception is raised once the call has returned, as an
// interrupt is for a call that prints nothing. The first one kept wins; later
// ones are dropped. An Exception (or a FaultException) from write is a fault
// of the call; with sys.stdout missing or None the line is dropped, as
// print() does.
//
// A write that calls start_inference again nests calls: when the inner call
// ends with a write fault of its own, the outer fault keeps that fault's
// innermost cause and counts the depth, rather than quoting the inner text,
// and only the innermost one writes a diagnostic. The text stays one line at
// any depth:
//   "could not write to sys.stdout: CAUSE" for a write that failed itself;
//   "could not write to sys.stdout: a call of start_inference nested N deep
//   in the write could not write to sys.stdout: CAUSE" above N nested calls
//   that did.
//
// Cost: one Python call per line. One object per call, used on the calling
// thread only, with the interpreter lock held (its destructor too).
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "output.hpp"
#include "py_ref.hpp"

namespace velkora::py {

class PythonOutput final : public Output {
 public:
  PythonOutput() noexcept;
  // The outermost call of the thread forgets the write fault it kept for the
  // calls around nested ones.
  ~PythonOutput() override;
  PythonOutput(const PythonOutput&) = delete;
  PythonOutput& operator=(const PythonOutput&) = delete;

  void write(std::string_view text) override;

  // Ends the call: `result` is its new reference, or nullptr with its error
  // pending. If an exception from a write was kept, it becomes the pending
  // exception instead (a result is dropped; an error becomes its
  // __context__) and nullptr is returned; otherwise `result` is returned, and
  // a call that ends with its own write fault leaves that fault for the write
  // of the call around it.
  PyObject* finish_call(PyObject* result) noexcept;

 private:
  // Takes the pending exception; the first one of the call is kept.
  void keep_exception() noexcept;
  [[noreturn]] void raise_write_fault();

  PyRef kept_type_, kept_value_, kept_traceback_;
  // The innermost cause and depth of this call's write fault, once raised.
  std::string fault_cause_;
  std::uint64_t fault_depth_ = 0;
};

}  // namespace velkora::py
