// The one frame of the eight Gaussian update steps (x, xx, y, yy, r, rr, s,
// ss), and the fused per-key section that evaluates and sums a family's two
// terms over a record list.
//
// Per key: one section computes the numerator and denominator sums together
// (the lists are never materialised; each piece of the cut adds its terms),
// then the new value (t * m + sum_n) / (t + sum_d) is stored under the target
// array's write guard. Cost per key: one reduction over its records and one
// guard per array read; per record, one mask test and the reads of the
// formulas through resolved offsets.
//
// Faults are never raised on a pool thread. Each piece notes its first record
// whose numerator or denominator cannot be read; after the section the
// calling thread re-evaluates the earliest one with CheckedReader, which
// raises its exact fault (numerator faults before denominator faults, the
// earliest record first). Nothing is stored for that key.
//
// Calling thread only; the pool threads run the terms and read only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "cavi.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"
#include "worker_pool.hpp"

namespace velkora {

inline constexpr std::size_t kNoFault = std::numeric_limits<std::size_t>::max();

// Σn and Σd of one key, and the list positions of the first records whose
// numerator or denominator cannot be read (kNoFault when none).
struct TermSums {
  double numerator = 0.0;
  double denominator = 0.0;
  std::size_t numerator_fault = kNoFault;
  std::size_t denominator_fault = kNoFault;
};

inline TermSums join_term_sums(const TermSums& left, const TermSums& right) noexcept {
  return {left.numerator + right.numerator, left.denominator + right.denominator,
          left.numerator_fault < right.numerator_fault ? left.numerator_fault : right.numerator_fault,
          left.denominator_fault < right.denominator_fault ? left.denominator_fault
                                                           : right.denominator_fault};
}

// The strict form of a section, for a poisoned array lock: the numerator
// list, then the denominator list, each term by the read rule on the calling
// thread, then their sums.
template <class Terms>
TermSums sum_terms_checked(const CAVI& m, const Lookup& lookup, std::span<const std::uint32_t> list) {
  std::vector<double> numerators(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) {
    CheckedReader rd(m, lookup.records[list[j]]);
    numerators[j] = Terms::numerator(rd);
  }
  std::vector<double> denominators(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) {
    CheckedReader rd(m, lookup.records[list[j]]);
    denominators[j] = Terms::denominator(rd);
  }
  return {deterministic_sum(numerators), deterministic_sum(denominators), kNoFault, kNoFault};
}

// Σn and Σd of `Terms` over the records `list` names. Raises the fault of the
// first failing record, numerators first.
template <class Terms>
TermSums sum_terms(const CAVI& m, const Lookup& lookup, std::span<const std::uint32_t> list) {
  SectionViews section(m, Terms::kArrays);
  if (section.strict()) return sum_terms_checked<Terms>(m, lookup, list);
  const ArrayViews& views = section.views();
  const RecordPositions* positions = lookup.positions.data();
  const std::uint32_t* entries = list.data();
  const TermSums sums = deterministic_reduce(
      list.size(), TermSums{},
      [&views, positions, entries](std::size_t begin, std::size_t end, TermSums acc) {
        for (std::size_t j = begin; j < end; ++j) {
          const RecordPositions& p = positions[entries[j]];
          const FastReader rd(views, p);
          if ((p.readable & Terms::kNumeratorRoles) == Terms::kNumeratorRoles)
            acc.numerator = acc.numerator + Terms::numerator(rd);
          else if (acc.numerator_fault == kNoFault)
            acc.numerator_fault = j;
          if ((p.readable & Terms::kDenominatorRoles) == Terms::kDenominatorRoles)
            acc.denominator = acc.denominator + Terms::denominator(rd);
          else if (acc.denominator_fault == kNoFault)
            acc.denominator_fault = j;
        }
        return acc;
      },
      join_term_sums);
  section.release();
  if (sums.numerator_fault != kNoFault) {
    raise_checked([&] {
      CheckedReader rd(m, lookup.records[list[sums.numerator_fault]]);
      return Terms::numerator(rd);
    });
  }
  if (sums.denominator_fault != kNoFault) {
    raise_checked([&] {
      CheckedReader rd(m, lookup.records[list[sums.denominator_fault]]);
      return Terms::denominator(rd);
    });
  }
  return sums;
}

using SumTerms = TermSums (*)(const CAVI&, const Lookup&, std::span<const std::uint32_t>);

// The parameters that tell the eight steps apart.
struct GaussianStep {
  std::string_view verbose_line;
  Family family;
  double prio_mu;
  double prio_tau;
  // The index map of the family: exactly one of the two is set.
  const IndexMap* index_map;
  const CellMap* cell_map;
  std::string_view map_name;
  RwLock<Array>* target;
  std::string_view old_prefix;
  std::string_view new_prefix;
  SumTerms sum_terms;
};

// Runs one step over every key of its family, in the family's order.
void run_gaussian_step(CAVI& m, const GaussianStep& step);

}  // namespace velkora
