// The s family: the terms through the checked reader and the s and ss steps.
#include "update_s.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double s_numerator(const CAVI& m, const LookupRecord& rec) { return STerms::checked_numerator(m, rec); }
double s_denominator(const CAVI& m, const LookupRecord& rec) { return STerms::checked_denominator(m, rec); }

void CAVI::update_s() {
  run_gaussian_step(*this, {"Updating s values\n", Family::s, prio_mu_s, prio_tau_s, nullptr, &hash_s,
                            "hash_s", &all_s, kArrS, "Old s ", "New s ", gaussian_terms<STerms>()});
}

void CAVI::update_ss() {
  run_gaussian_step(*this, {"Updating ss values\n", Family::s, prio_mu_ss, prio_tau_ss, nullptr, &hash_s,
                            "hash_s", &all_ss, kArrSS, "Old ss ", "New ss ", gaussian_terms<STerms>()});
}

}  // namespace velkora
