// The x family: its two per-record terms and the x and xx steps.
//
// x_numerator = (tau * y_gl) * (((D - x_hj * y_hl) - x_fk * y_fl) - r * s),
// x_denominator = tau * yy_gl (shape in family_terms.hpp).
//
// The x terms treat the record's first product x_gi * y_gl as the one that
// carries the updated value.
#pragma once

#include "cavi.hpp"
#include "family_terms.hpp"
#include "lookup.hpp"

namespace velkora {

struct GaussianStep;  // gaussian_step.hpp

using XTerms = FamilyTerms<Value::y_gl, Value::r, Value::s, Value::yy_gl>;

// The terms of one record, every value by a checked read (read guard, key
// lookup, bounds test); read locks only, any thread.
double x_numerator(const CAVI& m, const LookupRecord& rec);
double x_denominator(const CAVI& m, const LookupRecord& rec);

// The x and xx steps as the step frame runs them (gaussian_step.hpp);
// CAVI::update_x and CAVI::update_xx hand them to run_gaussian_step.
GaussianStep x_step(CAVI& m);
GaussianStep xx_step(CAVI& m);

}  // namespace velkora
