// What the steps of a pass remember from one call to the next, so as not to
// compute again what they would compute exactly the same.
//
// - The per-key sums of the last step of a family that computed its keys at
//   once. The rr step's terms are the r step's and read neither all_r nor
//   all_rr; the ss step's are the s step's and read neither all_s nor
//   all_ss: so right after its base step a companion step would compute the
//   very same sums from the very same values, with the same cut, and takes
//   them over instead. The sums are kept with the write generations of
//   `lookup` and of every array the terms read, and are taken over only
//   while none of these has seen a write guard since, and only by a step
//   with the same terms. Steps called in another order than a pass's, or
//   with an array written between them, compute their sums afresh. Once a
//   companion step has taken them over they are released.
// - Per family, the keys whose record lists are one shared run of the
//   index's entries (all sample keys of one gene under "y"): within a step
//   that computes its keys at once, such keys sum the same records from the
//   same values, so one sum serves them all.
// - Per family, the plan of the folds of its long lists block by block
//   (blocked_fold.hpp).
// - Per family, whether its keys store into cells of their own.
// - Whether every key of "tau" has its own data cell, read by its own one
//   record and by no other key: the precision step may then compute its
//   keys at once.
// The last four depend on the index alone and are kept with its generation.
//
// - The store of the per-record term tables (record_terms.hpp), shared by
//   the steps that sweep and the precision step.
//
// Memory: one TermSums per key of a family, one number per key for the
// shared lists, and one store for the largest per-record table (48 B per
// data key with 32-bit offsets) or the precision step's values (32 B per
// data key), whichever is larger.
// Owned by the model state; used on the calling thread only (the pool
// threads only fill slots of the vectors the calling thread sized).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "blocked_fold.hpp"
#include "cavi.hpp"
#include "lookup.hpp"
#include "model_arrays.hpp"
#include "record_terms.hpp"
#include "shared_lists.hpp"
#include "term_sums.hpp"

namespace velkora {

// Write generations of the arrays of `arrays` (zero for the others).
using ArrayGenerations = std::array<std::uint64_t, kArrayCount>;
ArrayGenerations array_generations(const CAVI& m, std::uint32_t arrays) noexcept;

struct KeySums {
  bool valid = false;
  TermsFold terms = nullptr;  // which terms they are sums of
  std::uint64_t lookup_generation = 0;
  ArrayGenerations generations{};
  std::vector<TermSums> sums;  // by key of the family
  bool noted_fault = false;    // whether any of them notes a record that cannot be read
};


// Whether every key of a family has a resolved target offset and the
// offsets ascend strictly, so that no two keys store into one cell.
struct TargetsApart {
  bool valid = false;
  std::uint64_t lookup_generation = 0;
  std::size_t keys = 0;
  bool apart = false;
};

struct TauCells {
  bool valid = false;
  std::uint64_t lookup_generation = 0;
  bool own_cells = false;
  // Whether every key is read fast (the precision step fills these two for
  // the same index generation).
  bool all_fast_known = false;
  bool all_fast = false;
};

// The precision step's values of one key, computed at once with the others.
struct TauValues {
  double alpha;
  double beta;
  double tau;
  bool computed;  // false for a key that must take the checked path
};

struct PassMemo {
  std::array<KeySums, 4> key_sums;  // by Family x, y, r, s
  std::array<SharedLists, 4> shared_lists;
  std::array<BlockedLists, 4> blocked_lists;  // the plans of the blocked folds
  std::array<TargetsApart, 4> targets_apart;
  TauCells tau_cells;
  // The per-record terms of the step that swept them last (record_terms.hpp),
  // then the precision step's values; filled afresh by every step that uses
  // it, kept only for the memory.
  RecordTermStore record_terms;
};

// The shared runs of `family` (slot `f` of the memo), for the index of
// generation `lookup_generation`.
const SharedLists& shared_lists(PassMemo& memo, Family f, const FamilyMap& family,
                                std::uint64_t lookup_generation);

// Forgets the kept sums of family `f` and gives their memory back.
void release_key_sums(PassMemo& memo, Family f) noexcept;

// Whether the keys of `family` list at least as many records, all keys'
// lists together (each run of `shared` once), as a sweep of every record of
// `index` evaluates: the steps then evaluate each record's terms once
// (record_terms.hpp), in record order, and fold the lists over them. With
// fewer, folding the records themselves evaluates fewer terms.
bool lists_repay_a_sweep(const Lookup& index, const FamilyMap& family, const SharedLists& shared) noexcept;

// Whether every key of `family` (slot `f` of the memo) stores into a cell of
// its own, by offsets that ascend strictly; for the index of generation
// `lookup_generation`.
bool targets_stand_apart(PassMemo& memo, Family f, const FamilyMap& family, std::uint64_t lookup_generation);

// Whether each key of "tau" has one record, read through a resolved cell that
// is the key's own cell and no other key's.
bool tau_keys_own_their_cells(PassMemo& memo, const Lookup& index, const FamilyMap& tau,
                              std::uint64_t lookup_generation);

}  // namespace velkora
