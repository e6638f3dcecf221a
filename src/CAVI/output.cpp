// The default Output: C++ standard output.
#include "output.hpp"

#include <iostream>

#include "faults.hpp"

namespace velkora {
namespace {

class StandardOutput final : public Output {
 public:
  void write(std::string_view text) override {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
    if (!std::cout) {
      std::cout.clear();
      raise_fault("could not write to standard output");
    }
  }
};

}  // namespace

Output& standard_output() noexcept {
  static StandardOutput out;
  return out;
}

}  // namespace velkora
