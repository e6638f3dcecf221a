// The y family: its two per-record terms and the y and yy steps.
//
// y_numerator = (tau * x_gi) * (((D - x_hj * y_hl) - x_fk * y_fl) - r * s),
// y_denominator = tau * xx_gi (shape in family_terms.hpp).
#pragma once

#include "cavi.hpp"
#include "family_terms.hpp"
#include "lookup.hpp"

namespace velkora {

struct GaussianStep;  // gaussian_step.hpp

using YTerms = FamilyTerms<Value::x_gi, Value::r, Value::s, Value::xx_gi>;

// The terms of one record, every value by a checked read (read guard, key
// lookup, bounds test); read locks only, any thread.
double y_numerator(const CAVI& m, const LookupRecord& rec);
double y_denominator(const CAVI& m, const LookupRecord& rec);

// The y and yy steps as the step frame runs them (gaussian_step.hpp);
// CAVI::update_y and CAVI::update_yy hand them to run_gaussian_step.
GaussianStep y_step(CAVI& m);
GaussianStep yy_step(CAVI& m);

}  // namespace velkora
