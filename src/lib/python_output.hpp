// PythonOutput: the Output that the module hands to the engine. Every line
// goes to the current sys.stdout through its write method, so the engine's
// lines appear in order with the caller's own prints (and are captured where
// the caller redirects sys.stdout).
//
// An interrupt (KeyboardInterrupt, raised by the signal handler that runs
// inside a Python-level write) does not end the call: the line is written
// again, the call runs on, and the interrupt is raised once the call has
// returned, as it is for a call that prints nothing. Any other exception from
// write, or a second one while the same line is written again, is a fault of
// the call; with sys.stdout missing or None the line is dropped, as print()
// does.
//
// Cost: one Python call per line. One object per call, used on the calling
// thread only, with the interpreter lock held.
#pragma once

#include <Python.h>

#include <string_view>

#include "output.hpp"
#include "py_ref.hpp"

namespace velkora::py {

class PythonOutput final : public Output {
 public:
  void write(std::string_view text) override;

  // Ends the call: `result` is its new reference, or nullptr with its error
  // pending. If a write was interrupted, the kept KeyboardInterrupt becomes
  // the pending exception instead (a result is dropped; an error becomes its
  // __context__) and nullptr is returned; otherwise `result` is returned.
  PyObject* raise_kept_interrupt(PyObject* result) noexcept;

 private:
  // Takes the pending KeyboardInterrupt; the first one of the call is kept.
  void keep_interrupt() noexcept;

  PyRef interrupt_type_, interrupt_value_, interrupt_traceback_;
};

}  // namespace velkora::py
