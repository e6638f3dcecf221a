// How floats are printed: the shortest digits that read back to the same
// double, written positionally without exponent.
//
// 2.0 prints "2", 0.1 "0.1", 1e-7 "0.0000001", 1e23
// "100000000000000000000000", -0.0 "-0", NaN "NaN", infinities "inf" and
// "-inf". Cost: one std::to_chars call plus the digit shuffle.
#pragma once

#include <string>

namespace velkora {

// Appends the text of `value` to `out`.
void append_float(std::string& out, double value);

}  // namespace velkora
