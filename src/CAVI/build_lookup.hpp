// Filling the reference index of a model state: the phase lines, the six
// collectors in their order (x, y, r, s, tau, mae), and the storing of the
// six families in `lookup` once all of them are built.
//
// Cost: that of the collectors (near-linear in the data keys plus the listed
// entries, lookup_functions.hpp), then six short write holds on `lookup`.
// Calling thread only; starts no parallel work. Reached through
// CAVI::build_lookup.
#pragma once

#include "cavi.hpp"

namespace velkora {

// Builds the six families of `m.lookup` and stores them; `m.lookup` must be
// empty, as new_ left it. A fault stores nothing and leaves it empty.
void fill_lookup(CAVI& m);

}  // namespace velkora
