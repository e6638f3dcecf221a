// The sums of one key of a Gaussian step (Σn, Σd and the first records whose
// terms cannot be read) and the shape of the fold that computes them: what
// the step frame (gaussian_step.hpp) hands out and the memo of the passes
// (pass_memo.hpp) keeps. Types and one inline join only; no cost of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace velkora {

struct ArrayViews;  // record_reads.hpp
struct Lookup;      // lookup.hpp

// The list position that marks "no record faulted".
inline constexpr std::size_t kNoFault = std::numeric_limits<std::size_t>::max();

// Σn and Σd of one key, and the list positions of the first records whose
// numerator or denominator cannot be read (kNoFault when none).
struct TermSums {
  double numerator = 0.0;
  double denominator = 0.0;
  std::size_t numerator_fault = kNoFault;
  std::size_t denominator_fault = kNoFault;
};

// Joins the sums of two neighbouring pieces of a list, left before right.
inline TermSums join_term_sums(const TermSums& left, const TermSums& right) noexcept {
  return {left.numerator + right.numerator, left.denominator + right.denominator,
          left.numerator_fault < right.numerator_fault ? left.numerator_fault : right.numerator_fault,
          left.denominator_fault < right.denominator_fault ? left.denominator_fault
                                                           : right.denominator_fault};
}

// A family's fold: the TermSums of its terms over the records `list` names,
// through views the caller holds. Never raises. The memo keeps the fold a sum
// came from to tell the terms apart.
using TermsFold = TermSums (*)(const ArrayViews&, const Lookup&, std::span<const std::uint32_t>);

}  // namespace velkora
