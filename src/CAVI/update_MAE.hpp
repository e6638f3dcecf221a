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
  static constexpr std::uint32_t kRoles = roles_of<Value::D, Value::x_gi, Value::y_gl, Value::x_hj, Value::y_hl,
                                                   Value::x_fk, Value::y_fl, Value::r, Value::s>;
  static constexpr std::uint32_t kArrays = arrays_of<Value::D, Value::x_gi, Value::y_gl, Value::r, Value::s>;

  // Reads D, x_gi, y_gl, x_hj, y_hl, x_fk, y_fl, r, s, in this order.
  template <class Reader>
  static double residual(Reader& rd) {
    const double D = read<Value::D>(rd);
    const double x_gi = read<Value::x_gi>(rd);
    const double y_gl = read<Value::y_gl>(rd);
    const double x_hj = read<Value::x_hj>(rd);
    const double y_hl = read<Value::y_hl>(rd);
    const double x_fk = read<Value::x_fk>(rd);
    const double y_fl = read<Value::y_fl>(rd);
    const double r = read<Value::r>(rd);
    const double s = read<Value::s>(rd);
    return (((D - x_gi * y_gl) - x_hj * y_hl) - x_fk * y_fl) - r * s;
  }
};

// The signed residual of one record every value by a checked read; read locks only.
double mae_residual(const CAVI& m, const LookupRecord& rec);

// The sum of |residual| over the list with the pool's fixed cut, from +0.0.
double sum_abs_residuals(std::span<const double> residuals);

}  // namespace velkora
