// The r family: the terms through the checked reader and the r and rr steps.
#include "update_r.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double r_numerator(const CAVI& m, const LookupRecord& rec) { return RTerms::checked_numerator(m, rec); }
double r_denominator(const CAVI& m, const LookupRecord& rec) { return RTerms::checked_denominator(m, rec); }

void CAVI::update_r() {
  run_gaussian_step(*this, {"Updating r values\n", Family::r, prio_mu_r, prio_tau_r, &hash_r, nullptr,
                            "hash_r", &all_r, kArrR, "Old r ", "New r ", gaussian_terms<RTerms>()});
}

void CAVI::update_rr() {
  run_gaussian_step(*this, {"Updating rr values\n", Family::r, prio_mu_rr, prio_tau_rr, &hash_r, nullptr,
                            "hash_r", &all_rr, kArrRR, "Old rr ", "New rr ", gaussian_terms<RTerms>()});
}

}  // namespace velkora
