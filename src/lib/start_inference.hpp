// The native body of start_inference: builds the model state from the 54
// converted inputs, runs the fit, copies the twelve result fields out and
// destroys the model state. Knows nothing of Python.
//
// Cost: the fit itself, plus one copy of each returned array.
// Called on the calling thread only; ends in a Fault (or std::bad_alloc) on
// any failure, after the model state has been destroyed.
#pragma once

#include <cstdint>
#include <vector>

#include "cavi.hpp"
#include "output.hpp"

namespace velkora {

// The twelve returned lists, in this order: MAE, all_x, all_xx, all_y,
// all_yy, all_r, all_rr, all_s, all_ss, all_tau, all_alpha, all_beta.
// Two-dimensional arrays are flat, row-major.
using NativeResult = std::vector<std::vector<double>>;
inline constexpr std::size_t kResultCount = 12;

// Takes over the 54 inputs the argument stage gathered, prints the run's
// lines through `out`, and returns the twelve lists. A shape error from new_
// is a fault of the call.
NativeResult start_inference(CaviInputs inputs, Output& out);

}  // namespace velkora
