// PythonOutput: the Output that the module hands to the engine. Every line
// goes to the current sys.stdout through its write method, so the engine's
// lines appear in order with the caller's own prints (and are captured where
// the caller redirects sys.stdout).
//
// Cost: one Python call per line. A write that fails is a fault of the call;
// with sys.stdout missing or None the line is dropped, as print() does.
// Called on the calling thread only, with the interpreter lock held.
#pragma once

#include <string_view>

#include "output.hpp"

namespace velkora::py {

class PythonOutput final : public Output {
 public:
  void write(std::string_view text) override;
};

}  // namespace velkora::py
