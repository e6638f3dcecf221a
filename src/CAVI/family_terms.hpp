// The shape shared by the eight per-record terms of the x, y, r and s
// families, written once:
//   numerator   = (tau * lead) * (((D - x_hj * y_hl) - x_fk * y_fl) - a * b)
//   denominator = tau * companion
// reading tau, lead, D, x_hj, y_hl, x_fk, y_fl, a, b (numerator) and tau,
// companion (denominator) in this order, each operation rounded on its own.
// A family differs only in its lead factor, its last product and its
// companion value; the roles and arrays the terms need follow from them.
//
// For the y step, whose keys store into all_y while their terms read y_hl and
// y_fl from it, a numerator can also be taken apart: everything but the two
// y values is gathered once (GatheredTerm, the two products rounded as the
// term rounds them) and the term is finished later from all_y as it stands
// then, with the term's own operations in the term's order, so the same bits.
// Header only; the functions are pure and free to call from any thread.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

// A numerator term with its two y values left to be read: the values no y
// store changes, and the offsets of y_hl and y_fl in all_y (of the index's
// offset width).
template <class Offset>
struct GatheredTerm {
  double lead;  // tau * lead
  double D;
  double x_hj;
  double x_fk;
  double ab;  // a * b
  Offset hl;
  Offset fl;
};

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

  // The numerator of a record whose numerator roles are all readable, taken
  // apart; finish_numerator(gather(p, rd), y) == numerator(rd) bit for bit
  // while `y` holds the values `rd` reads through hl and fl.
  template <class Positions, class Reader>
  static GatheredTerm<typename Positions::OffsetType> gather(const Positions& p, Reader& rd) {
    const double tau = read<Value::tau>(rd);
    const double lead = read<Lead>(rd);
    const double a = read<A>(rd);
    const double b = read<B>(rd);
    return {tau * lead, read<Value::D>(rd), read<Value::x_hj>(rd), read<Value::x_fk>(rd), a * b,
            role_offset<kRoleHl>(p), role_offset<kRoleFl>(p)};
  }
  template <class Offset>
  static double finish_numerator(const GatheredTerm<Offset>& g, const double* y) noexcept {
    return g.lead * (((g.D - g.x_hj * y[g.hl]) - g.x_fk * y[g.fl]) - g.ab);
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
