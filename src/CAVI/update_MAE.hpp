// The fit error step: the residual of one record, the sum of the absolute
// residuals, and calc_MAE, which appends their mean to the MAE history.
//
// residual = (((D - x_gi * y_gl) - x_hj * y_hl) - x_fk * y_fl) - r * s, each
// operation rounded on its own, in this order. The section fuses the
// residuals with their sum; cost per pass: one reduction over all records.
#pragma once

#include <cstdint>
#include <span>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

struct MaeResidual {
  static constexpr std::uint32_t kRoles =
      kRoleT | kRoleGi | kRoleGl | kRoleHj | kRoleHl | kRoleFk | kRoleFl | kRoleR | kRoleS;
  static constexpr std::uint32_t kArrays = kArrD | kArrX | kArrY | kArrR | kArrS;

  // Reads D, x_gi, y_gl, x_hj, y_hl, x_fk, y_fl, r, s, in this order.
  template <class Reader>
  static double residual(Reader& rd) {
    const double D = rd.D();
    const double x_gi = rd.x_gi();
    const double y_gl = rd.y_gl();
    const double x_hj = rd.x_hj();
    const double y_hl = rd.y_hl();
    const double x_fk = rd.x_fk();
    const double y_fl = rd.y_fl();
    const double r = rd.r();
    const double s = rd.s();
    return (((D - x_gi * y_gl) - x_hj * y_hl) - x_fk * y_fl) - r * s;
  }
};

// The signed residual of one record by the read rule; read locks only.
double mae_residual(const CAVI& m, const LookupRecord& rec);

// The sum of |residual| over the list with the pool's fixed cut, from +0.0.
double sum_abs_residuals(std::span<const double> residuals);

}  // namespace velkora
