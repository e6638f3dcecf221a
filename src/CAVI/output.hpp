// Output: where the engine's progress and debug lines go.
//
// The engine never prints directly; it writes every line through the Output
// held by the model state. The default writes to C++ standard output; the
// Python module hands in one that writes to sys.stdout, so that the lines
// appear in order with the caller's own prints. A write that fails raises a
// fault, which ends the call like any other.
//
// Called on the calling thread only, never from a worker.
#pragma once

#include <string_view>

namespace velkora {

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view text) = 0;
};

// Writes `prefix`, `value` in the float format and ".\n" as one write: the
// shape of every progress and debug line that reports a value.
void write_value_line(Output& out, std::string_view prefix, double value);

// Writes to std::cout and flushes after every write.
Output& standard_output() noexcept;

}  // namespace velkora
