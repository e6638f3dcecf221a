// The x family: its two per-record terms and the x and xx steps.
//
// The terms treat the record's first product x_gi * y_gl as the one that
// carries the updated value: x_numerator = (tau * y_gl) * (((D - x_hj * y_hl)
// - x_fk * y_fl) - r * s), x_denominator = tau * yy_gl, each operation rounded
// on its own, in this order. Cost: the reads of the formula.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

struct XTerms {
  static constexpr std::uint32_t kNumeratorRoles =
      kRoleT | kRoleGl | kRoleHj | kRoleHl | kRoleFk | kRoleFl | kRoleR | kRoleS;
  static constexpr std::uint32_t kDenominatorRoles = kRoleT | kRoleGl;
  static constexpr std::uint32_t kArrays = kArrTau | kArrD | kArrX | kArrY | kArrYY | kArrR | kArrS;

  // Reads tau, y_gl, D, x_hj, y_hl, x_fk, y_fl, r, s, in this order.
  template <class Reader>
  static double numerator(Reader& rd) {
    const double tau = rd.tau();
    const double y_gl = rd.y_gl();
    const double D = rd.D();
    const double x_hj = rd.x_hj();
    const double y_hl = rd.y_hl();
    const double x_fk = rd.x_fk();
    const double y_fl = rd.y_fl();
    const double r = rd.r();
    const double s = rd.s();
    return (tau * y_gl) * (((D - x_hj * y_hl) - x_fk * y_fl) - r * s);
  }
  // Reads tau, yy_gl.
  template <class Reader>
  static double denominator(Reader& rd) {
    const double tau = rd.tau();
    const double yy_gl = rd.yy_gl();
    return tau * yy_gl;
  }
};

// The terms of one record by the read rule; read locks only, any thread.
double x_numerator(const CAVI& m, const LookupRecord& rec);
double x_denominator(const CAVI& m, const LookupRecord& rec);

}  // namespace velkora
