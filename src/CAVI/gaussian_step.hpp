// The frame of the eight Gaussian update steps (x, xx, y, yy, r, rr, s, ss)
// and the fused section that sums a family's two terms over a record list.
//
// Per key, in the family's order: Σn and Σd over the key's records (the
// lists are never materialised; each piece of the cut adds its terms), then
// the new value (t * m + Σn) / (t + Σd) is stored at the key's offset.
//
// Threads and guards: called on the calling thread only; the pool threads
// run the terms and read only, through views of arrays whose read guards the
// calling thread holds. Every store is made on the calling thread between
// sections under the target's write guard, so later keys and later steps see
// it. Without `debug` a step takes its guards once: read guards on the arrays
// the terms read, and the target's write guard when no term reads the target
// (xx, yy, r, rr, s, ss); the x and y steps, whose terms read their target,
// take its read guard for each section and its write guard for each store.
//
// Sums: every key's list is cut as deterministic_reduce cuts it
// (worker_pool.hpp), whether it is summed alone, beside other keys or from a
// gather, so a key's sums are the same bits at every thread count.
//
// Faults: never raised on a pool thread nor while the step's guards are held.
// Each piece notes its first record whose numerator or denominator cannot be
// read; after the section the calling thread releases the guards and
// re-evaluates the earliest such record with CheckedReader, which raises its
// exact fault (numerator faults before denominator faults, the earliest
// record first); nothing is stored for that key. A key whose target offset
// the index could not resolve, every key under `debug`, and every key while
// an array is poisoned take the checked path, which keeps the step's order of
// locks, prints and faults (a bad offset faults at the old-value line with
// `debug`, at the store under its write guard without).
//
// Cost per key: one reduction over its records (plus two guards for x and
// y); per record, one mask test and the reads of the formulas through
// resolved offsets, prefetched ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "cavi.hpp"
#include "family_terms.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"
#include "term_sums.hpp"
#include "worker_pool.hpp"

namespace velkora {

// Adds one record's terms to a piece's sums, or notes the record when one of
// them cannot be read. A type rather than a function, so that the fold
// inlines it instead of calling through a pointer per record.
template <class Terms>
struct AddRecordTerms {
  template <class Positions, class Reader>
  void operator()(TermSums& acc, std::size_t j, const Positions& p, const Reader& rd) const {
    if ((p.readable & Terms::kNumeratorRoles) == Terms::kNumeratorRoles)
      acc.numerator = acc.numerator + Terms::numerator(rd);
    else if (acc.numerator_fault == kNoFault)
      acc.numerator_fault = j;
    if ((p.readable & Terms::kDenominatorRoles) == Terms::kDenominatorRoles)
      acc.denominator = acc.denominator + Terms::denominator(rd);
    else if (acc.denominator_fault == kNoFault)
      acc.denominator_fault = j;
  }
};

// Σn and Σd of `Terms` over the records `list` names, through held views.
// Never raises: records that cannot be read are noted in the result.
// Calling thread.
template <class Terms>
TermSums fold_terms(const ArrayViews& views, const Lookup& lookup, std::span<const std::uint32_t> list) {
  return fold_records<Terms::kArrays>(views, lookup, list, TermSums{}, AddRecordTerms<Terms>{}, join_term_sums);
}

// The same sums from inside a section of the pool, one key of several
// computed at once; bitwise equal to fold_terms (same cut of the list).
template <class Terms>
TermSums fold_terms_in_section(const ArrayViews& views, const Lookup& lookup, std::span<const std::uint32_t> list) {
  return fold_records_in_section<Terms::kArrays>(views, lookup, list, TermSums{}, AddRecordTerms<Terms>{},
                                                 join_term_sums);
}

// Raises the fault of the record `sums` notes, numerators first; returns
// when none is noted. Calling thread, no write guard held.
template <class Terms>
void raise_noted_fault(const CAVI& m, const Lookup& lookup, std::span<const std::uint32_t> list,
                       const TermSums& sums) {
  if (sums.numerator_fault != kNoFault) {
    raise_checked([&] {
      const LookupRecord rec = record_texts(m, lookup, list[sums.numerator_fault]);
      CheckedReader rd(m, rec);
      return Terms::numerator(rd);
    });
  }
  if (sums.denominator_fault != kNoFault) {
    raise_checked([&] {
      const LookupRecord rec = record_texts(m, lookup, list[sums.denominator_fault]);
      CheckedReader rd(m, rec);
      return Terms::denominator(rd);
    });
  }
}

// The strict form of a section, for a poisoned array lock: the numerator
// list, then the denominator list, each term by checked reads on the calling
// thread, then their sums.
template <class Terms>
TermSums sum_terms_checked(const CAVI& m, const Lookup& lookup, std::span<const std::uint32_t> list) {
  std::vector<double> numerators(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) {
    const LookupRecord rec = record_texts(m, lookup, list[j]);
    CheckedReader rd(m, rec);
    numerators[j] = Terms::numerator(rd);
  }
  std::vector<double> denominators(list.size());
  for (std::size_t j = 0; j < list.size(); ++j) {
    const LookupRecord rec = record_texts(m, lookup, list[j]);
    CheckedReader rd(m, rec);
    denominators[j] = Terms::denominator(rd);
  }
  return {deterministic_sum(numerators), deterministic_sum(denominators), kNoFault, kNoFault};
}

// One section on its own: takes the read guards of the terms' arrays, sums,
// raises the fault of the first failing record (numerators first).
template <class Terms>
TermSums sum_terms(const CAVI& m, const Lookup& lookup, std::span<const std::uint32_t> list) {
  HeldArrays held(m, Terms::kArrays);
  if (held.strict()) return sum_terms_checked<Terms>(m, lookup, list);
  const TermSums sums = fold_terms<Terms>(held.views(), lookup, list);
  held.release();
  raise_noted_fault<Terms>(m, lookup, list, sums);
  return sums;
}

// The numerators of one record list taken apart (family_terms.hpp), slot j
// for list position j; only slots of records whose numerator is readable are
// written. One list at a time, reused from list to list.
//
// The y step's keys read all_y, so they go one by one, but the sample keys of
// one gene share one list: the first of them gathers each record's numerator
// without its two y values into this buffer, and it and the keys after it on
// the same list finish their Σn from the buffer and all_y as it stands at
// their turn, with the same cut and the term's own operations; Σd, which
// reads no y value, is taken over. The random record reads are then paid
// once per gene, not once per key.
struct GatheredRun {
  bool wide = false;  // which of the two is filled: the index's offset width
  UninitializedVector<GatheredTerm<std::uint32_t>> narrow;
  UninitializedVector<GatheredTerm<std::uint64_t>> wide_terms;

  template <class Offset>
  GatheredTerm<Offset>* slots() noexcept {
    if constexpr (sizeof(Offset) == sizeof(std::uint64_t)) return wide_terms.data();
    else return narrow.data();
  }
};

// AddRecordTerms, which also keeps the record's numerator taken apart.
template <class Terms>
struct AddAndGather {
  GatheredRun* run;
  template <class Positions, class Reader>
  void operator()(TermSums& acc, std::size_t j, const Positions& p, const Reader& rd) const {
    AddRecordTerms<Terms>{}(acc, j, p, rd);
    if ((p.readable & Terms::kNumeratorRoles) == Terms::kNumeratorRoles)
      run->slots<typename Positions::OffsetType>()[j] = Terms::gather(p, rd);
  }
};

// fold_terms, keeping every numerator of `list` taken apart in `run`.
// Calling thread.
template <class Terms>
TermSums gather_terms(const ArrayViews& views, const Lookup& lookup, std::span<const std::uint32_t> list,
                      GatheredRun& run) {
  run.wide = lookup.wide();
  if (run.wide)
    run.wide_terms.resize(list.size());
  else
    run.narrow.resize(list.size());
  return fold_records<Terms::kArrays>(views, lookup, list, TermSums{}, AddAndGather<Terms>{&run},
                                      join_term_sums);
}

// Σn of the list `run` was gathered from, finished with the y values of `y`:
// bitwise the numerator sum fold_terms gives from the same values (each
// term by the term's operations, the same cut of the list). Only for a
// gather without numerator faults. Calling thread.
template <class Terms>
double sum_gathered(const GatheredRun& run, const double* y) {
  const auto sum = [y](const auto& terms) {
    const auto* g = terms.data();
    return deterministic_reduce(
        terms.size(), 0.0,
        [g, y](std::size_t begin, std::size_t end, double acc) {
          for (std::size_t j = begin; j < end; ++j) acc = acc + Terms::finish_numerator(g[j], y);
          return acc;
        },
        [](double left, double right) { return left + right; });
  };
  return run.wide ? sum(run.wide_terms) : sum(run.narrow);
}

// A family's terms as the frame calls them.
struct GaussianTerms {
  std::uint32_t arrays;  // read by the terms
  TermSums (*sum)(const CAVI&, const Lookup&, std::span<const std::uint32_t>);
  TermsFold fold;
  TermsFold fold_in_section;
  void (*raise_noted)(const CAVI&, const Lookup&, std::span<const std::uint32_t>, const TermSums&);
  // Set for the y step alone (null otherwise): its keys sharing one list
  // gather it once and finish the numerators from all_y key by key.
  TermSums (*gather)(const ArrayViews&, const Lookup&, std::span<const std::uint32_t>, GatheredRun&);
  double (*sum_gathered)(const GatheredRun&, const double* y);
};

template <class Terms>
constexpr GaussianTerms gaussian_terms() {
  return {Terms::kArrays, &sum_terms<Terms>, &fold_terms<Terms>, &fold_terms_in_section<Terms>,
          &raise_noted_fault<Terms>, nullptr, nullptr};
}

// The terms of a step whose target is all_y and whose terms read all_y only
// through y_hl and y_fl: the y step.
template <class Terms>
constexpr GaussianTerms gaussian_terms_gathering_y() {
  GaussianTerms t = gaussian_terms<Terms>();
  t.gather = &gather_terms<Terms>;
  t.sum_gathered = &sum_gathered<Terms>;
  return t;
}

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
  ArrayBit target_bit;
  std::string_view old_prefix;
  std::string_view new_prefix;
  GaussianTerms terms;
};

// The two ways of running one step over every key of its family, in the
// family's order. Both store the same values in the same order and give the
// same lines and the same fault at the same point, at every thread count.
//
// Key after key: each key's sums are computed at its turn, from its own list.
void run_key_after_key(CAVI& m, const GaussianStep& step);
// Keys at once: the xx, yy, r, rr, s and ss steps read nothing they write,
// so their keys' sums are independent: one section over the keys computes
// them all beforehand (one sum per shared run of records), or they are taken
// over from the memo where they are known to be equal (pass_memo.hpp); the
// stores then follow in key order. The y step's keys on one shared run
// finish their numerators from one gather of it (GatheredRun). Where the
// pool cannot start, the keys are summed at their turn, as key after key.
void run_keys_at_once(CAVI& m, const GaussianStep& step);

// Runs one step, choosing between the two: keys at once when there is
// something to compute ahead (terms that do not read the target, or the y
// step's gather), key after key otherwise (the x step, and every step under
// `debug`, whose keys all take the checked path at their turn).
void run_gaussian_step(CAVI& m, const GaussianStep& step);

}  // namespace velkora
