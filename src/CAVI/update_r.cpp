// The r family: the terms through the checked reader and the r and rr steps.
#include "update_r.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double r_numerator(const CAVI& m, const LookupRecord& rec) { return RTerms::checked_numerator(m, rec); }
double r_denominator(const CAVI& m, const LookupRecord& rec) { return RTerms::checked_denominator(m, rec); }

// The r step finds each record's slot through hash_r as its index map and has no cell map. It
// writes all_r with RTerms and the plain term gatherer.
GaussianStep r_step(CAVI& m) {
  return {.verbose_line = "Updating r values\n",
          .family = Family::r,
          .prio_mu = m.prio_mu_r,
          .prio_tau = m.prio_tau_r,
          .index_map = &m.hash_r,
          .cell_map = nullptr,
          .map_name = "hash_r",
          .target = &m.all_r,
          .target_bit = kArrR,
          .old_prefix = "Old r ",
          .new_prefix = "New r ",
          .terms = gaussian_terms<RTerms>()};
}

void CAVI::update_r() { run_gaussian_step(*this, r_step(*this)); }

GaussianStep rr_step(CAVI& m) {
  // The rr step uses the same family, map and RTerms as r, so both steps compute the same
  // per-record terms. Only the priors, the target all_rr, its bit and the print prefixes differ.
  return {.verbose_line = "Updating rr values\n",
          .family = Family::r,
          .prio_mu = m.prio_mu_rr,
          .prio_tau = m.prio_tau_rr,
          .index_map = &m.hash_r,
          .cell_map = nullptr,
          .map_name = "hash_r",
          .target = &m.all_rr,
          .target_bit = kArrRR,
          .old_prefix = "Old rr ",
          .new_prefix = "New rr ",
          .terms = gaussian_terms<RTerms>()};
}

void CAVI::update_rr() { run_gaussian_step(*this, rr_step(*this)); }

}  // namespace velkora
