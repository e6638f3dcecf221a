// The memo of the steps: making it, the write generations it is checked
// against, and the two facts it keeps about the index (shared record lists,
// own tau cells). Each fact costs one pass over the family's keys, once per
// index. Calling thread only.
#include "pass_memo.hpp"

#include <unordered_map>

#include "record_reads.hpp"

namespace velkora {

void PassMemoDeleter::operator()(PassMemo* p) const noexcept { delete p; }

// Created on first use; later calls return the same memo until the model state drops it.
PassMemo& CAVI::pass_memo() {
  if (!pass_memo_) pass_memo_.reset(new PassMemo());
  return *pass_memo_;
}

// Array_slot gives each bit its place in the result, so slots of arrays outside the mask stay
// zero.
ArrayGenerations array_generations(const CAVI& m, std::uint32_t arrays) noexcept {
  ArrayGenerations g{};
  for (const ModelArray& a : kModelArrays)
    if ((arrays & a.bit) != 0) g[array_slot(a.bit)] = (m.*a.field).generation();
  return g;
}

const SharedLists& shared_lists(PassMemo& memo, Family f, const FamilyMap& family,
                                std::uint64_t lookup_generation) {
  SharedLists& shared = memo.shared_lists[static_cast<std::size_t>(f)];
  // The kept answer is reused only for the same index generation and the same number of keys;
  // otherwise it is computed again.
  if (shared.valid && shared.lookup_generation == lookup_generation && shared.keys == family.size())
    return shared;
  struct Run {
    std::uint64_t begin, size;
    bool operator==(const Run&) const = default;
  };
  struct RunHash {
    std::size_t operator()(const Run& r) const noexcept {
      return std::hash<std::uint64_t>{}(r.begin * 0x9E3779B97F4A7C15ull ^ r.size);
    }
  };
  shared.keys = family.size();
  shared.first = {};
  shared.distinct = {};
  shared.lookup_generation = lookup_generation;
  // Marked invalid while recomputing, so an early return below never hands back stale first or
  // distinct lists.
  shared.valid = false;
  // Runs laid out one after the other (r and s keys) are all distinct: no
  // table is needed to see it.
  bool ascending = true;
  // Empty and one-key families pass this check and take the fast return.
  for (std::size_t i = 1; ascending && i < family.size(); ++i)
    ascending = family.lists[i].begin > family.lists[i - 1].begin;
  if (ascending) {
    shared.valid = true;
    return shared;
  }
  std::unordered_map<Run, std::uint32_t, RunHash> first_of;
  first_of.reserve(family.size());
  shared.first.resize(family.size());
  // First[i] names the earliest key with the same (begin, size) run, and distinct lists those
  // earliest keys in key order. Example: runs A, B, A give first 0, 1, 0 and distinct 0, 1.
  for (std::size_t i = 0; i < family.size(); ++i) {
    const auto [it, added] =
        first_of.try_emplace(Run{family.lists[i].begin, family.lists[i].size}, static_cast<std::uint32_t>(i));
    shared.first[i] = it->second;
    if (added) shared.distinct.push_back(static_cast<std::uint32_t>(i));
  }
  // No repeated run: both vectors are emptied, matching the ascending case, where no table was
  // needed.
  if (shared.distinct.size() == family.size()) {
    shared.first = {};
    shared.distinct = {};
  }
  shared.valid = true;
  return shared;
}

void release_key_sums(PassMemo& memo, Family f) noexcept {
  KeySums& kept = memo.key_sums[static_cast<std::size_t>(f)];
  kept.valid = false;
  // Swapping with an empty vector gives the memory back, which clear would keep.
  std::vector<TermSums>().swap(kept.sums);
}

bool lists_repay_a_sweep(const Lookup& index, const FamilyMap& family, const SharedLists& shared) noexcept {
  std::uint64_t listed = 0;
  // Each shared run is counted once, through its first key.
  for (std::size_t d = 0; d < shared.distinct_count(); ++d) listed += family.lists[shared.distinct_key(d)].size;
  return listed >= record_count(index);
}

bool targets_stand_apart(PassMemo& memo, Family f, const FamilyMap& family, std::uint64_t lookup_generation) {
  TargetsApart& t = memo.targets_apart[static_cast<std::size_t>(f)];
  if (t.valid && t.lookup_generation == lookup_generation && t.keys == family.size()) return t.apart;
  // Per-data-key families and families without one target per key fail at once. Otherwise each
  // target must be readable and strictly above the one before. Example: targets 2, 5, 5 fail at
  // the third.
  bool apart = !family.per_data_key && family.targets.size() == family.size();
  for (std::size_t i = 0; apart && i < family.targets.size(); ++i)
    apart = is_readable(family.targets[i]) && (i == 0 || family.targets[i] > family.targets[i - 1]);
  t = {true, lookup_generation, family.size(), apart};
  return apart;
}

bool tau_keys_own_their_cells(PassMemo& memo, const Lookup& index, const FamilyMap& tau,
                              std::uint64_t lookup_generation) {
  TauCells& cells = memo.tau_cells;
  if (cells.valid && cells.lookup_generation == lookup_generation) return cells.own_cells;
  // The cell check needs a target per key, unless cells come from the records themselves.
  bool own = tau.per_data_key || tau.targets.size() == tau.size();
  std::vector<bool> taken;
  with_positions(index, [&](const auto* positions) {
    for (std::size_t i = 0; own && i < tau.size(); ++i) {
      const auto list = tau.list(i);
      // A key with zero or several records cannot own a single cell.
      if (list.size() != 1) {
        own = false;
        break;
      }
      const auto& p = positions[list[0]];
      const bool t_readable = (p.readable & kRoleT) != 0;
      // A per-data-key family reads the cell from the record's t. Otherwise the key's target must
      // equal that t.
      const std::uint64_t cell = tau.per_data_key ? (t_readable ? p.t : kAbsentKey) : tau.targets[i];
      own = is_readable(cell) && t_readable && p.t == cell;
      if (!own) break;
      // Taken grows to cover the cell, so a second key landing on one cell turns own false.
      if (cell >= taken.size()) taken.resize(cell + 1);
      own = !taken[cell];
      taken[cell] = true;
    }
  });
  // Recomputing clears the precision step's all-fast flags, which belong to the earlier
  // generation.
  cells = {true, lookup_generation, own, false, false};
  return own;
}

}  // namespace velkora
