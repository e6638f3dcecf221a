// The s family: the terms through the checked reader and the s and ss steps.
#include "update_s.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double s_numerator(const CAVI& m, const LookupRecord& rec) { return STerms::checked_numerator(m, rec); }
double s_denominator(const CAVI& m, const LookupRecord& rec) { return STerms::checked_denominator(m, rec); }

// Unlike r, the s step passes hash_s as its cell map and leaves the index map null. It writes
// all_s with STerms through the plain term gatherer.
GaussianStep s_step(CAVI& m) {
  return {.verbose_line = "Updating s values\n",
          .family = Family::s,
          .prio_mu = m.prio_mu_s,
          .prio_tau = m.prio_tau_s,
          .index_map = nullptr,
          .cell_map = &m.hash_s,
          .map_name = "hash_s",
          .target = &m.all_s,
          .target_bit = kArrS,
          .old_prefix = "Old s ",
          .new_prefix = "New s ",
          .terms = gaussian_terms<STerms>()};
}

void CAVI::update_s() { run_gaussian_step(*this, s_step(*this)); }

GaussianStep ss_step(CAVI& m) {
  // The ss step uses the same family, cell map and STerms as s, so the per-record terms match. It
  // differs in its priors, its target all_ss, the kArrSS bit and the "ss" print prefixes.
  return {.verbose_line = "Updating ss values\n",
          .family = Family::s,
          .prio_mu = m.prio_mu_ss,
          .prio_tau = m.prio_tau_ss,
          .index_map = nullptr,
          .cell_map = &m.hash_s,
          .map_name = "hash_s",
          .target = &m.all_ss,
          .target_bit = kArrSS,
          .old_prefix = "Old ss ",
          .new_prefix = "New ss ",
          .terms = gaussian_terms<STerms>()};
}

void CAVI::update_ss() { run_gaussian_step(*this, ss_step(*this)); }

}  // namespace velkora
