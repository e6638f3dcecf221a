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
// (worker_pool.hpp), whether it is summed alone, beside other keys, from a
// table of per-record terms or from a copied run, on the pool or on the
// calling thread, so a key's sums are the same bits at every thread count.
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

#include "blocked_fold.hpp"
#include "cavi.hpp"
#include "family_terms.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"
#include "record_terms.hpp"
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

// Adds the terms a table stores for one listed record to a piece's sums.
// With `Check` (a table that has records without values), the record's
// readable roles decide as AddRecordTerms decides, so the same records are
// noted; `numerator(e)` finishes the record's numerator from its entry.
template <bool Check, class Numerator>
struct AddStoredTerms {
  const Lookup* lookup;
  std::uint32_t numerator_roles;
  std::uint32_t denominator_roles;
  Numerator numerator;
  template <class Entry>
  void operator()(TermSums& acc, std::size_t j, std::uint32_t record, const Entry& e) const {
    if constexpr (Check) {
      const std::uint32_t readable = lookup->readable(record);
      if ((readable & numerator_roles) == numerator_roles)
        acc.numerator = acc.numerator + numerator(e);
      else if (acc.numerator_fault == kNoFault)
        acc.numerator_fault = j;
      if ((readable & denominator_roles) == denominator_roles)
        acc.denominator = acc.denominator + e.denominator;
      else if (acc.denominator_fault == kNoFault)
        acc.denominator_fault = j;
    } else {
      acc.numerator = acc.numerator + numerator(e);
      acc.denominator = acc.denominator + e.denominator;
    }
  }
};

// Where a fold with the fixed cut runs: handed to the pool from the calling
// thread, inside a section of the pool, or wholly on the calling thread.
// The three give the same sums, bit for bit.
enum class FoldOn { pool, section, here };

template <FoldOn Where, class Leaf>
TermSums reduce_list(std::size_t n, const Leaf& leaf) {
  if constexpr (Where == FoldOn::pool) return deterministic_reduce(n, TermSums{}, leaf, join_term_sums);
  else if constexpr (Where == FoldOn::section)
    return deterministic_reduce_in_section(n, TermSums{}, leaf, join_term_sums);
  else return deterministic_reduce_here(0, n, TermSums{}, leaf, join_term_sums);
}

// Σn and Σd of the records `list` names, from a table by record number:
// each piece of the fixed cut adds its records' stored terms in list order,
// prefetching ahead, so the sums are those of fold_terms over the same
// values. With `copy_to`, entry j of the list is also copied, as a `Copy`
// made from it, to copy_to[j]. With `team`, the pieces go to the team
// (worker_pool.hpp) instead of where `Where` says, for the same sums. Never
// raises.
struct NoCopy {
  template <class Entry>
  static NoCopy from(const Entry&) noexcept {
    return {};
  }
};

template <FoldOn Where, class Entry, class Numerator, class Copy = NoCopy, std::size_t Ahead = kPositionsAhead>
TermSums fold_table(const Entry* table, std::size_t unreadable, const Lookup& lookup, std::uint32_t numerator_roles,
                    std::uint32_t denominator_roles, std::span<const std::uint32_t> list, const Numerator& numerator,
                    Copy* copy_to = nullptr, PieceTeam* team = nullptr) {
  const auto fold = [&](const auto& add) {
    const std::uint32_t* entries = list.data();
    const auto leaf = [&add, table, entries, copy_to](std::size_t begin, std::size_t end, TermSums acc) {
      for (std::size_t j = begin; j < end; ++j) {
        if (j + Ahead < end) prefetch_positions(table + entries[j + Ahead]);
        const Entry& e = table[entries[j]];
        add(acc, j, entries[j], e);
        if (copy_to != nullptr) copy_to[j] = Copy::from(e);
      }
      return acc;
    };
    if (team != nullptr) return team->reduce(list.size(), TermSums{}, leaf, join_term_sums);
    return reduce_list<Where>(list.size(), leaf);
  };
  if (unreadable == 0)
    return fold(AddStoredTerms<false, Numerator>{&lookup, numerator_roles, denominator_roles, numerator});
  return fold(AddStoredTerms<true, Numerator>{&lookup, numerator_roles, denominator_roles, numerator});
}

// A key's sums from the pair table of its family's terms, inside a section.
template <class Terms>
TermSums fold_pairs_in_section(const PairTable& table, const Lookup& lookup, std::span<const std::uint32_t> list) {
  return fold_table<FoldOn::section>(table.pairs, table.unreadable, lookup, Terms::kNumeratorRoles,
                                     Terms::kDenominatorRoles, list,
                                     [](const TermPair& e) { return e.numerator; });
}

// The sums of the keys `plan` folds by blocks, from the pair table of their
// family's terms, into sums[key]; bitwise those of fold_pairs_in_section.
// Calling thread.
template <class Terms>
void fold_pairs_blocked(const PairTable& table, const Lookup& lookup, const FamilyMap& family,
                        const BlockedLists& plan, TermSums* sums) {
  const auto numerator = [](const TermPair& e) { return e.numerator; };
  using Numerator = decltype(numerator);
  if (table.unreadable == 0)
    fold_blocked(plan, family, table.pairs,
                 AddStoredTerms<false, Numerator>{&lookup, Terms::kNumeratorRoles, Terms::kDenominatorRoles, numerator},
                 sums);
  else
    fold_blocked(plan, family, table.pairs,
                 AddStoredTerms<true, Numerator>{&lookup, Terms::kNumeratorRoles, Terms::kDenominatorRoles, numerator},
                 sums);
}

// Lists longer than this go to the pool (for the x and y steps, to the team
// of its threads that stays across their keys); shorter ones are folded on
// the calling thread, where a key's few pieces cost less than their hand-off.
inline constexpr std::size_t kHandOffLength = 4 * kPieceSize;

// A gathered term as a copied run keeps it: without the denominator, which
// the keys on one run take over from the first of them; its offsets 16-bit
// where every offset into all_x and all_y fits (32 B an entry), else of the
// index's width (40 B, or 56 B with 64-bit offsets).
template <class Offset>
struct RunTerm {
  double lead;
  double D;
  double ab;
  Offset hj, fk, hl, fl;
  template <class From>
  static RunTerm from(const GatheredTerm<From>& g) noexcept {
    return {g.lead, g.D, g.ab, static_cast<Offset>(g.hj), static_cast<Offset>(g.fk), static_cast<Offset>(g.hl),
            static_cast<Offset>(g.fl)};
  }
};

// The most elements all_x and all_y may have for a run's offsets to be kept
// in 16 bits.
inline constexpr std::uint64_t kShortOffsetLimit = std::uint64_t{1} << 16;

// One run of a gathered table copied out in list order, slot j for list
// position j, so that the keys sharing the run read it in one stream; and
// the run's Σd. `short_offsets` is set by the step, once, when all_x and
// all_y both have at most kShortOffsetLimit elements; the run then keeps
// 16-bit offsets.
struct GatheredRun {
  bool short_offsets = false;
  std::uint8_t offset_bytes = 4;  // width of the offsets of the run held
  UninitializedVector<RunTerm<std::uint16_t>> short_terms;
  UninitializedVector<RunTerm<std::uint32_t>> narrow;
  UninitializedVector<RunTerm<std::uint64_t>> wide_terms;
  double denominator = 0.0;

  // Room for n entries with offsets of type Offset; the run then holds them.
  template <class Offset>
  RunTerm<Offset>* hold(std::size_t n) {
    offset_bytes = sizeof(Offset);
    if constexpr (sizeof(Offset) == sizeof(std::uint16_t)) {
      short_terms.resize(n);
      return short_terms.data();
    } else if constexpr (sizeof(Offset) == sizeof(std::uint32_t)) {
      narrow.resize(n);
      return narrow.data();
    } else {
      wide_terms.resize(n);
      return wide_terms.data();
    }
  }
};

// How far ahead a fold over a gathered table prefetches its entries: they
// stand at scattered records, 48 B each, and the latency of one is that of
// memory.
inline constexpr std::size_t kGatheredAhead = 32;

// A key's sums from the gathered table of its family's terms, the
// numerators finished from all_x and all_y as `views` show them; lists of
// more than kHandOffLength entries are folded by `team` when one is given,
// the others on the calling thread.
// With `run`, the list's entries are also copied out into it (for a table
// whose records all have values). Calling thread.
template <class Terms>
TermSums fold_gathered(const GatheredTable& table, const Lookup& lookup, std::span<const std::uint32_t> list,
                       const ArrayViews& views, GatheredRun* run, PieceTeam* team) {
  const auto fold = [&](const auto* terms, auto* copy_to) {
    using Entry = std::remove_cvref_t<decltype(*terms)>;
    using Copy = std::remove_cvref_t<decltype(*copy_to)>;
    const auto numerator = [x = views[kArrX], y = views[kArrY]](const Entry& e) {
      return Terms::finish_numerator(e, x, y);
    };
    return fold_table<FoldOn::here, Entry, decltype(numerator), Copy, kGatheredAhead>(
        terms, table.unreadable, lookup, Terms::kNumeratorRoles, Terms::kDenominatorRoles, list, numerator, copy_to,
        list.size() > kHandOffLength ? team : nullptr);
  };
  const auto with_copy = [&](const auto* terms) {
    using Offset = typename std::remove_cvref_t<decltype(*terms)>::OffsetType;
    if (run == nullptr) return fold(terms, static_cast<RunTerm<Offset>*>(nullptr));
    if (run->short_offsets) return fold(terms, run->hold<std::uint16_t>(list.size()));
    return fold(terms, run->hold<Offset>(list.size()));
  };
  return table.wide ? with_copy(table.terms<std::uint64_t>()) : with_copy(table.terms<std::uint32_t>());
}

// The sums of the run `run` holds, its numerators finished from all_x and
// all_y as `views` show them: bitwise the sums fold_gathered gives over the
// list the run was copied from (Σd read by no store of the step, so the
// first key's). Runs of more than kHandOffLength entries are folded by
// `team` when one is given, the others on the calling thread.
template <class Terms>
TermSums fold_run(const GatheredRun& run, const ArrayViews& views, PieceTeam* team) {
  const auto fold = [x = views[kArrX], y = views[kArrY], team](const auto& terms) {
    const auto* g = terms.data();
    const auto leaf = [g, x, y](std::size_t begin, std::size_t end, double acc) {
      for (std::size_t j = begin; j < end; ++j) acc = acc + Terms::finish_numerator(g[j], x, y);
      return acc;
    };
    const auto join = [](double left, double right) { return left + right; };
    if (team != nullptr && terms.size() > kHandOffLength) return team->reduce(terms.size(), 0.0, leaf, join);
    return deterministic_reduce_here(0, terms.size(), 0.0, leaf, join);
  };
  const double numerator = run.offset_bytes == sizeof(std::uint16_t)   ? fold(run.short_terms)
                           : run.offset_bytes == sizeof(std::uint32_t) ? fold(run.narrow)
                                                                         : fold(run.wide_terms);
  return {numerator, run.denominator, kNoFault, kNoFault};
}

// A family's terms as the frame calls them.
struct GaussianTerms {
  std::uint32_t arrays;  // read by the terms
  TermSums (*sum)(const CAVI&, const Lookup&, std::span<const std::uint32_t>);
  TermsFold fold;
  TermsFold fold_in_section;
  void (*raise_noted)(const CAVI&, const Lookup&, std::span<const std::uint32_t>, const TermSums&);
  PairTable (*sweep_pairs)(const ArrayViews&, const Lookup&, RecordTermStore&);
  TermSums (*fold_pairs_in_section)(const PairTable&, const Lookup&, std::span<const std::uint32_t>);
  void (*fold_pairs_blocked)(const PairTable&, const Lookup&, const FamilyMap&, const BlockedLists&, TermSums*);
  // Set for the x and y steps alone (null otherwise), whose terms read their
  // target: the terms taken apart around it, per record, and a key's sums
  // from them and the target as it stands.
  GatheredTable (*sweep_gathered)(const ArrayViews&, const Lookup&, RecordTermStore&);
  TermSums (*fold_gathered)(const GatheredTable&, const Lookup&, std::span<const std::uint32_t>, const ArrayViews&,
                            GatheredRun*, PieceTeam*);
  TermSums (*fold_run)(const GatheredRun&, const ArrayViews&, PieceTeam*);
};

template <class Terms>
constexpr GaussianTerms gaussian_terms() {
  return {Terms::kArrays,
          &sum_terms<Terms>,
          &fold_terms<Terms>,
          &fold_terms_in_section<Terms>,
          &raise_noted_fault<Terms>,
          &sweep_pairs<Terms>,
          &fold_pairs_in_section<Terms>,
          &fold_pairs_blocked<Terms>,
          nullptr,
          nullptr,
          nullptr};
}

// The terms of a step whose target is all_x or all_y and whose terms read
// it only through the values a gathered term finishes from (x_hj and x_fk,
// or y_hl and y_fl): the x and y steps.
template <class Terms>
constexpr GaussianTerms gaussian_terms_gathering() {
  GaussianTerms t = gaussian_terms<Terms>();
  t.sweep_gathered = &sweep_gathered<Terms>;
  t.fold_gathered = &fold_gathered<Terms>;
  t.fold_run = &fold_run<Terms>;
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
// stores then follow in key order. Where the lists hold each record several
// times over (lists_repay_a_sweep, pass_memo.hpp), every record's two terms
// are first evaluated once, in one sweep (record_terms.hpp), and each list is
// folded over the stored pair; the long lists of the xx and yy steps block by
// block of records, so that the pairs are read from memory about once
// (blocked_fold.hpp). The x and y steps' keys read their target and
// go one by one; where the lists repay it, one sweep first gathers every
// record's numerator taken apart and its denominator, and each key finishes
// its numerators from all_x and all_y as they stand at its turn. The sample
// keys of one gene share one list under "y": the first of them copies its
// entries out in list order as it folds them (GatheredRun), and the keys
// after it read the copy in one stream. Where the pool cannot start, the
// keys are summed at their turn, as key after key.
void run_keys_at_once(CAVI& m, const GaussianStep& step);

// Runs one step, choosing between the two: keys at once when there is
// something to compute ahead (terms that do not read the target, or the x
// and y steps' gathered terms), key after key under `debug`, whose keys all
// take the checked path at their turn.
void run_gaussian_step(CAVI& m, const GaussianStep& step);

}  // namespace velkora
