// The y family: its two per-record terms and the y and yy steps.
//
// y_numerator = (tau * x_gi) * (((D - x_hj * y_hl) - x_fk * y_fl) - r * s),
// y_denominator = tau * xx_gi, each operation rounded on its own, in this
// order. Cost: the reads of the formula.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

struct YTerms {
  static constexpr std::uint32_t kNumeratorRoles =
      kRoleT | kRoleGi | kRoleHj | kRoleHl | kRoleFk | kRoleFl | kRoleR | kRoleS;
  static constexpr std::uint32_t kDenominatorRoles = kRoleT | kRoleGi;
  static constexpr std::uint32_t kArrays = kArrTau | kArrD | kArrX | kArrXX | kArrY | kArrR | kArrS;

  // Reads tau, x_gi, D, x_hj, y_hl, x_fk, y_fl, r, s, in this order.
  template <class Reader>
  static double numerator(Reader& rd) {
    const double tau = rd.tau();
    const double x_gi = rd.x_gi();
    const double D = rd.D();
    const double x_hj = rd.x_hj();
    const double y_hl = rd.y_hl();
    const double x_fk = rd.x_fk();
    const double y_fl = rd.y_fl();
    const double r = rd.r();
    const double s = rd.s();
    return (tau * x_gi) * (((D - x_hj * y_hl) - x_fk * y_fl) - r * s);
  }
  // Reads tau, xx_gi.
  template <class Reader>
  static double denominator(Reader& rd) {
    const double tau = rd.tau();
    const double xx_gi = rd.xx_gi();
    return tau * xx_gi;
  }
};

// The terms of one record by the read rule; read locks only, any thread.
double y_numerator(const CAVI& m, const LookupRecord& rec);
double y_denominator(const CAVI& m, const LookupRecord& rec);

}  // namespace velkora
