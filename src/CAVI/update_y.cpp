// The y family: the terms through the checked reader and the y and yy steps.
#include "update_y.hpp"

#include "gaussian_step.hpp"

namespace velkora {

double y_numerator(const CAVI& m, const LookupRecord& rec) { return YTerms::checked_numerator(m, rec); }
double y_denominator(const CAVI& m, const LookupRecord& rec) { return YTerms::checked_denominator(m, rec); }

GaussianStep y_step(CAVI& m) {
  // The y step passes hash_y as its cell map with no index map, like s. It uses
  // gaussian_terms_gathering over YTerms and writes all_y.
  return {.verbose_line = "Updating y values\n",
          .family = Family::y,
          .prio_mu = m.prio_mu_y,
          .prio_tau = m.prio_tau_y,
          .index_map = nullptr,
          .cell_map = &m.hash_y,
          .map_name = "hash_y",
          .target = &m.all_y,
          .target_bit = kArrY,
          .old_prefix = "Old ygl ",
          .new_prefix = "New ygl ",
          .terms = gaussian_terms_gathering<YTerms>()};
}

void CAVI::update_y() { run_gaussian_step(*this, y_step(*this)); }

GaussianStep yy_step(CAVI& m) {
  // The yy step shares the y family, hash_y and YTerms with y. It takes the yy priors, writes
  // all_yy under kArrYY and prints "yygl" lines, and it uses the plain gatherer instead of the
  // gathering one.
  return {.verbose_line = "Updating yy values\n",
          .family = Family::y,
          .prio_mu = m.prio_mu_yy,
          .prio_tau = m.prio_tau_yy,
          .index_map = nullptr,
          .cell_map = &m.hash_y,
          .map_name = "hash_y",
          .target = &m.all_yy,
          .target_bit = kArrYY,
          .old_prefix = "Old yygl ",
          .new_prefix = "New yygl ",
          .terms = gaussian_terms<YTerms>()};
}

void CAVI::update_yy() { run_gaussian_step(*this, yy_step(*this)); }

}  // namespace velkora
