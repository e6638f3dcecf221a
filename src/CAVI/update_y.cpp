// The y family: the terms through the checked reader and the y and yy steps.
#include "update_y.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double y_numerator(const CAVI& m, const LookupRecord& rec) { return YTerms::checked_numerator(m, rec); }
double y_denominator(const CAVI& m, const LookupRecord& rec) { return YTerms::checked_denominator(m, rec); }

void CAVI::update_y() {
  run_gaussian_step(*this, {"Updating y values\n", Family::y, prio_mu_y, prio_tau_y, nullptr, &hash_y,
                            "hash_y", &all_y, kArrY, "Old ygl ", "New ygl ", gaussian_terms<YTerms>()});
}

void CAVI::update_yy() {
  run_gaussian_step(*this, {"Updating yy values\n", Family::y, prio_mu_yy, prio_tau_yy, nullptr, &hash_y,
                            "hash_y", &all_yy, kArrYY, "Old yygl ", "New yygl ", gaussian_terms<YTerms>()});
}

}  // namespace velkora
