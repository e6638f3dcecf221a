// The s family: its two per-record terms and the s and ss steps.
//
// s_numerator = (tau * r) * (((D - x_hj * y_hl) - x_fk * y_fl) - x_gi * y_gl),
// s_denominator = tau * rr (shape in family_terms.hpp).
#pragma once

#include "cavi.hpp"
#include "family_terms.hpp"
#include "lookup.hpp"

namespace velkora {

struct GaussianStep;  // gaussian_step.hpp

using STerms = FamilyTerms<Value::r, Value::x_gi, Value::y_gl, Value::rr>;

// The terms of one record, every value by a checked read (read guard, key
// lookup, bounds test); read locks only, any thread.
double s_numerator(const CAVI& m, const LookupRecord& rec);
double s_denominator(const CAVI& m, const LookupRecord& rec);

// The s and ss steps as the step frame runs them (gaussian_step.hpp);
// CAVI::update_s and CAVI::update_ss hand them to run_gaussian_step.
GaussianStep s_step(CAVI& m);
GaussianStep ss_step(CAVI& m);

}  // namespace velkora
