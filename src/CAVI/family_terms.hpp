// The shape shared by the eight per-record terms of the x, y, r and s
// families, written once:
//   numerator   = (tau * lead) * (((D - x_hj * y_hl) - x_fk * y_fl) - a * b)
//   denominator = tau * companion
// reading tau, lead, D, x_hj, y_hl, x_fk, y_fl, a, b (numerator) and tau,
// companion (denominator) in this order, each operation rounded on its own.
// A family differs only in its lead factor, its last product and its
// companion value; the roles and arrays the terms need follow from them.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

template <Value Lead, Value A, Value B, Value Companion>
struct FamilyTerms {
  static constexpr std::uint32_t kNumeratorRoles =
      roles_of<Value::tau, Lead, Value::D, Value::x_hj, Value::y_hl, Value::x_fk, Value::y_fl, A, B>;
  static constexpr std::uint32_t kDenominatorRoles = roles_of<Value::tau, Companion>;
  static constexpr std::uint32_t kArrays =
      arrays_of<Value::tau, Lead, Value::D, Value::x_hj, Value::y_hl, Value::x_fk, Value::y_fl, A, B, Companion>;

  template <class Reader>
  static double numerator(Reader& rd) {
    const double tau = read<Value::tau>(rd);
    const double lead = read<Lead>(rd);
    const double D = read<Value::D>(rd);
    const double x_hj = read<Value::x_hj>(rd);
    const double y_hl = read<Value::y_hl>(rd);
    const double x_fk = read<Value::x_fk>(rd);
    const double y_fl = read<Value::y_fl>(rd);
    const double a = read<A>(rd);
    const double b = read<B>(rd);
    return (tau * lead) * (((D - x_hj * y_hl) - x_fk * y_fl) - a * b);
  }

  template <class Reader>
  static double denominator(Reader& rd) {
    const double tau = read<Value::tau>(rd);
    const double companion = read<Companion>(rd);
    return tau * companion;
  }

  // The terms of one record, every value by a checked read (read guard, key
  // lookup, bounds test); read locks only, any thread.
  static double checked_numerator(const CAVI& m, const LookupRecord& rec) {
    CheckedReader rd(m, rec);
    return numerator(rd);
  }
  static double checked_denominator(const CAVI& m, const LookupRecord& rec) {
    CheckedReader rd(m, rec);
    return denominator(rd);
  }
};

}  // namespace velkora
