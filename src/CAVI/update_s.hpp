// The s family: its two per-record terms and the s and ss steps.
//
// s_numerator = (tau * r) * (((D - x_hj * y_hl) - x_fk * y_fl) - x_gi * y_gl),
// s_denominator = tau * rr, each operation rounded on its own, in this order.
// Cost: the reads of the formula.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

struct STerms {
  static constexpr std::uint32_t kNumeratorRoles =
      kRoleT | kRoleR | kRoleHj | kRoleHl | kRoleFk | kRoleFl | kRoleGi | kRoleGl;
  static constexpr std::uint32_t kDenominatorRoles = kRoleT | kRoleR;
  static constexpr std::uint32_t kArrays = kArrTau | kArrD | kArrX | kArrY | kArrR | kArrRR;

  // Reads tau, r, D, x_hj, y_hl, x_fk, y_fl, x_gi, y_gl, in this order.
  template <class Reader>
  static double numerator(Reader& rd) {
    const double tau = rd.tau();
    const double r = rd.r();
    const double D = rd.D();
    const double x_hj = rd.x_hj();
    const double y_hl = rd.y_hl();
    const double x_fk = rd.x_fk();
    const double y_fl = rd.y_fl();
    const double x_gi = rd.x_gi();
    const double y_gl = rd.y_gl();
    return (tau * r) * (((D - x_hj * y_hl) - x_fk * y_fl) - x_gi * y_gl);
  }
  // Reads tau, rr.
  template <class Reader>
  static double denominator(Reader& rd) {
    const double tau = rd.tau();
    const double rr = rd.rr();
    return tau * rr;
  }
};

// The terms of one record by the read rule; read locks only, any thread.
double s_numerator(const CAVI& m, const LookupRecord& rec);
double s_denominator(const CAVI& m, const LookupRecord& rec);

}  // namespace velkora
