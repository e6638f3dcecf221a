// The r family: its two per-record terms and the r and rr steps.
//
// The terms treat the record's r * s product as the one that carries the
// updated value: r_numerator = (tau * s) * (((D - x_hj * y_hl) - x_fk * y_fl)
// - x_gi * y_gl), r_denominator = tau * ss, each operation rounded on its own,
// in this order. Cost: the reads of the formula.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

struct RTerms {
  static constexpr std::uint32_t kNumeratorRoles =
      kRoleT | kRoleS | kRoleHj | kRoleHl | kRoleFk | kRoleFl | kRoleGi | kRoleGl;
  static constexpr std::uint32_t kDenominatorRoles = kRoleT | kRoleS;
  static constexpr std::uint32_t kArrays = kArrTau | kArrD | kArrX | kArrY | kArrS | kArrSS;

  // Reads tau, s, D, x_hj, y_hl, x_fk, y_fl, x_gi, y_gl, in this order.
  template <class Reader>
  static double numerator(Reader& rd) {
    const double tau = rd.tau();
    const double s = rd.s();
    const double D = rd.D();
    const double x_hj = rd.x_hj();
    const double y_hl = rd.y_hl();
    const double x_fk = rd.x_fk();
    const double y_fl = rd.y_fl();
    const double x_gi = rd.x_gi();
    const double y_gl = rd.y_gl();
    return (tau * s) * (((D - x_hj * y_hl) - x_fk * y_fl) - x_gi * y_gl);
  }
  // Reads tau, ss.
  template <class Reader>
  static double denominator(Reader& rd) {
    const double tau = rd.tau();
    const double ss = rd.ss();
    return tau * ss;
  }
};

// The terms of one record by the read rule; read locks only, any thread.
double r_numerator(const CAVI& m, const LookupRecord& rec);
double r_denominator(const CAVI& m, const LookupRecord& rec);

}  // namespace velkora
