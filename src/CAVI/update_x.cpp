// The x family: the terms through the checked reader and the x and xx steps.
#include "update_x.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double x_numerator(const CAVI& m, const LookupRecord& rec) { return XTerms::checked_numerator(m, rec); }
double x_denominator(const CAVI& m, const LookupRecord& rec) { return XTerms::checked_denominator(m, rec); }

// The x step resolves through hash_x as its index map. Its terms come from
// gaussian_terms_gathering, while the xx step uses plain gaussian_terms.
GaussianStep x_step(CAVI& m) {
  return {.verbose_line = "Updating x values\n",
          .family = Family::x,
          .prio_mu = m.prio_mu_x,
          .prio_tau = m.prio_tau_x,
          .index_map = &m.hash_x,
          .cell_map = nullptr,
          .map_name = "hash_x",
          .target = &m.all_x,
          .target_bit = kArrX,
          .old_prefix = "Old xgi ",
          .new_prefix = "New xgi ",
          .terms = gaussian_terms_gathering<XTerms>()};
}

void CAVI::update_x() { run_gaussian_step(*this, x_step(*this)); }

GaussianStep xx_step(CAVI& m) {
  // The xx step keeps the x family, hash_x and XTerms. It takes the xx priors, writes all_xx under
  // kArrXX and prints "xxgi" lines, and it uses the plain gatherer.
  return {.verbose_line = "Updating xx values\n",
          .family = Family::x,
          .prio_mu = m.prio_mu_xx,
          .prio_tau = m.prio_tau_xx,
          .index_map = &m.hash_x,
          .cell_map = nullptr,
          .map_name = "hash_x",
          .target = &m.all_xx,
          .target_bit = kArrXX,
          .old_prefix = "Old xxgi ",
          .new_prefix = "New xxgi ",
          .terms = gaussian_terms<XTerms>()};
}

void CAVI::update_xx() { run_gaussian_step(*this, xx_step(*this)); }

}  // namespace velkora
