// The shape shared by the eight per-record terms of the x, y, r and s
// families, written once:
//   numerator   = (tau * lead) * (((D - x_hj * y_hl) - x_fk * y_fl) - a * b)
//   denominator = tau * companion
// reading tau, lead, D, x_hj, y_hl, x_fk, y_fl, a, b (numerator) and tau,
// companion (denominator) in this order, each operation rounded on its own.
// A family differs only in its lead factor, its last product and its
// companion value; the roles and arrays the terms need follow from them.
//
// For the x and y steps, whose keys store into the array their terms read
// x_hj and x_fk (x) or y_hl and y_fl (y) from, a numerator can also be taken
// apart: the values no store of the step changes are gathered once
// (GatheredTerm: the leading product and a * b rounded as the term rounds
// them, D, and the offsets of the four middle values), and the term is
// finished later from all_x and all_y as they stand then, with the term's
// own operations in the term's order, operands included, so the same bits.
// Header only; the functions are pure and free to call from any thread.
#pragma once

#include <cstdint>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"

namespace velkora {

// A numerator term taken apart: the values no store of the x or y step
// changes, and the offsets of x_hj, x_fk in all_x and of y_hl, y_fl in all_y
// (of the index's offset width). `denominator` is filled only by the
// per-record sweeps (record_terms.hpp).
template <class Offset>
struct GatheredTerm {
  using OffsetType = Offset;
  double lead;  // tau * lead
  double D;
  double ab;  // a * b
  double denominator;
  Offset hj, fk, hl, fl;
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
  // apart; finish_numerator(gather(p, rd), x, y) == numerator(rd) bit for
  // bit while `x` and `y` hold the values `rd` reads through hj, fk, hl, fl.
  template <class Positions, class Reader>
  static GatheredTerm<typename Positions::OffsetType> gather(const Positions& p, Reader& rd) {
    const double tau = read<Value::tau>(rd);
    const double lead = read<Lead>(rd);
    const double a = read<A>(rd);
    const double b = read<B>(rd);
    return {tau * lead, read<Value::D>(rd), a * b, 0.0, role_offset<kRoleHj>(p), role_offset<kRoleFk>(p),
            role_offset<kRoleHl>(p), role_offset<kRoleFl>(p)};
  }
  // `Gathered` is GatheredTerm or any term with its lead, D, ab and offsets.
  template <class Gathered>
  static double finish_numerator(const Gathered& g, const double* x, const double* y) noexcept {
    return g.lead * (((g.D - x[g.hj] * y[g.hl]) - x[g.fk] * y[g.fl]) - g.ab);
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
