// The default Output: C++ standard output.
#include "output.hpp"

#include <iostream>
#include <string>

#include "faults.hpp"
#include "float_format.hpp"

namespace velkora {
namespace {

class StandardOutput final : public Output {
 public:
  void write(std::string_view text) override {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    // The flush makes any write error show in the stream state; clearing that state first lets
    // later writes try again after the fault ends this call.
    if (!std::cout) {
      std::cout.clear();
      raise_fault("could not write to standard output");
    }
  }
};

}  // namespace

// Builds the whole line first, so it reaches the Output as one write call.
void write_value_line(Output& out, std::string_view prefix, double value) {
  std::string line(prefix);
  append_float(line, value);
  line += ".\n";
  out.write(line);
}

// Built on first call; every caller shares this one object.
Output& standard_output() noexcept {
  static StandardOutput out;
  return out;
}

}  // namespace velkora
