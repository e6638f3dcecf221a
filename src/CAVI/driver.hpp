// The passes of a fit, run by start_CAVI once the reference index is built:
// ten steps per pass (x, xx, y, yy, r, rr, s, ss, tau, MAE) while the pass
// counter does not exceed MAX_ITERATIONS, ending early when the MAE rose
// (unless `force`) or moved by at most MAE_THRESHOLD.
//
// Calling thread only. Exposed apart from start_CAVI so that the passes can
// be driven over an index built by other means.
#pragma once

#include "cavi.hpp"

namespace velkora {

void run_passes(CAVI& m);

}  // namespace velkora
