// The r family: its two per-record terms and the r and rr steps.
//
// r_numerator = (tau * s) * (((D - x_hj * y_hl) - x_fk * y_fl) - x_gi * y_gl),
// r_denominator = tau * ss (shape in family_terms.hpp).
//
// The r and s terms treat the record's r * s product as the one that
// carries the updated value.
#pragma once

#include "cavi.hpp"
#include "family_terms.hpp"
#include "lookup.hpp"

namespace velkora {

struct GaussianStep;  // gaussian_step.hpp

using RTerms = FamilyTerms<Value::s, Value::x_gi, Value::y_gl, Value::ss>;

// The terms of one record, every value by a checked read (read guard, key
// lookup, bounds test); read locks only, any thread.
double r_numerator(const CAVI& m, const LookupRecord& rec);
double r_denominator(const CAVI& m, const LookupRecord& rec);

// The r and rr steps as the step frame runs them (gaussian_step.hpp);
// CAVI::update_r and CAVI::update_rr hand them to run_gaussian_step.
GaussianStep r_step(CAVI& m);
GaussianStep rr_step(CAVI& m);

}  // namespace velkora
