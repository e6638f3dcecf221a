// The x family: the terms through the checked reader and the x and xx steps.
#include "update_x.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double x_numerator(const CAVI& m, const LookupRecord& rec) { return XTerms::checked_numerator(m, rec); }
double x_denominator(const CAVI& m, const LookupRecord& rec) { return XTerms::checked_denominator(m, rec); }

void CAVI::update_x() {
  run_gaussian_step(*this, {"Updating x values\n", Family::x, prio_mu_x, prio_tau_x, &hash_x, nullptr,
                            "hash_x", &all_x, kArrX, "Old xgi ", "New xgi ", gaussian_terms<XTerms>()});
}

void CAVI::update_xx() {
  run_gaussian_step(*this, {"Updating xx values\n", Family::x, prio_mu_xx, prio_tau_xx, &hash_x, nullptr,
                            "hash_x", &all_xx, kArrXX, "Old xxgi ", "New xxgi ", gaussian_terms<XTerms>()});
}

}  // namespace velkora
