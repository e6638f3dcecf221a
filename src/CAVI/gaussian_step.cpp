// The frame of the eight Gaussian update steps: key order, the new value,
// the store and its debug lines, and the sums of independent keys computed
// at once.
#include "gaussian_step.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "faults.hpp"
#include "pass_memo.hpp"

namespace velkora {
namespace {

// The key's flat offset in the target array by a checked lookup of its texts.
std::uint64_t resolve_target(const GaussianStep& step, std::string_view key, const Array& array) {
  if (step.index_map != nullptr)
    return resolve_index(*step.index_map, step.map_name, key, array, step.target->name());
  return resolve_cell(*step.cell_map, step.map_name, key, array, step.target->name());
}

// Stores one key's new value. A key whose offset the index could not resolve
// takes the checked path, which faults at the old-value line with
// `debug` and at the store (under the write guard, poisoning it) without.
void store_value(const CAVI& m, const GaussianStep& step, std::string_view key,
                 std::uint64_t offset, double value) {
  const bool resolved = is_readable(offset);
  if (m.debug) {
    const auto array = step.target->read();
    write_value_line(m.output(), step.old_prefix,
                     (*array)[resolved ? offset : resolve_target(step, key, *array)]);
  }
  {
    const auto array = step.target->write();
    (*array)[resolved ? offset : resolve_target(step, key, *array)] = value;
  }
  if (m.debug) {
    const auto array = step.target->read();
    write_value_line(m.output(), step.new_prefix,
                     (*array)[resolved ? offset : resolve_target(step, key, *array)]);
  }
}

bool noted(const TermSums& sums) noexcept {
  return sums.numerator_fault != kNoFault || sums.denominator_fault != kNoFault;
}

double new_value(const GaussianStep& step, const TermSums& sums) {
  const double numerator = step.prio_tau * step.prio_mu + sums.numerator;
  const double denominator = step.prio_tau + sums.denominator;
  return numerator / denominator;
}

// One key by the checked path: its own guards for the section, the
// store with its debug lines.
void update_key_checked(const CAVI& m, const GaussianStep& step, const Lookup& lookup,
                        std::string_view key, std::span<const std::uint32_t> list, std::uint64_t offset) {
  store_value(m, step, key, offset, new_value(step, step.terms.sum(m, lookup, list)));
}

// Every key's sums of a step whose terms do not read its target, from the
// views `held` has, as the key-after-key step would compute them one by one:
// nothing the terms read is written during the step, and each key's list is
// cut as when it is summed alone. Reused from the memo when they were
// computed for the same terms over the same index and no array the terms
// read has been written since; keys sharing one run of entries share one
// sum. Empty when the pool cannot start. `taken_over` tells whether they
// come from the memo.
std::span<const TermSums> sums_at_once(CAVI& m, const GaussianStep& step, const Lookup& lookup,
                                        const FamilyMap& family, const ArrayViews& views, bool& taken_over,
                                        bool& noted_fault) {
  PassMemo& memo = m.pass_memo();
  KeySums& kept = memo.key_sums[static_cast<std::size_t>(step.family)];
  const std::uint64_t lookup_generation = m.lookup.generation();
  const ArrayGenerations generations = array_generations(m, step.terms.arrays);
  taken_over = kept.valid && kept.terms == step.terms.fold && kept.lookup_generation == lookup_generation &&
               kept.generations == generations && kept.sums.size() == family.size();
  if (taken_over) {
    noted_fault = kept.noted_fault;
    return kept.sums;
  }
  kept.valid = false;
  const SharedLists& shared = shared_lists(memo, step.family, family, lookup_generation);
  kept.sums.resize(family.size());
  TermSums* sums = kept.sums.data();
  // Whether any key's sums note a record that cannot be read, found as the
  // sums are made.
  std::atomic<bool> any_noted{false};
  const auto keep = [&](std::size_t i, const TermSums& s) {
    sums[i] = s;
    if (noted(s)) any_noted.store(true, std::memory_order_relaxed);
  };
  if (shared.distinct_count() == 1) {
    // One list (key 0's) for all keys: summed as key 0 would sum it.
    keep(0, step.terms.fold(views, lookup, family.list(0)));
  } else if (shared.distinct_count() > 1) {
    // Without a pool the keys are summed at their turn (an empty result):
    // a list of one piece needs no pool, and the first longer list raises
    // the pool's fault at its own key, after the keys before it are stored.
    if (running_worker_threads() == 0) return {};
    if (lists_repay_a_sweep(lookup, family, shared)) {
      // The long lists block by block (blocked_fold.hpp), the others one by
      // one, all over one table of every record's pair.
      const PairTable pairs = step.terms.sweep_pairs(views, lookup, memo.record_terms);
      BlockedLists& plan = memo.blocked_lists[static_cast<std::size_t>(step.family)];
      plan_blocked_lists(plan, family, shared, record_count(lookup), lookup_generation);
      const std::size_t others = plan.any() ? plan.other_keys.size() : shared.distinct_count();
      const auto fold = step.terms.fold_pairs_in_section;
      for_each_index(others, [&](std::size_t d) {
        const std::size_t i = plan.any() ? plan.other_keys[d] : shared.distinct_key(d);
        keep(i, fold(pairs, lookup, family.list(i)));
      });
      if (plan.any()) {
        step.terms.fold_pairs_blocked(pairs, lookup, family, plan, sums);
        for (const std::uint32_t i : plan.blocked_keys) keep(i, sums[i]);
      }
    } else {
      const TermsFold fold = step.terms.fold_in_section;
      for_each_index(shared.distinct_count(), [&](std::size_t d) {
        const std::size_t i = shared.distinct_key(d);
        keep(i, fold(views, lookup, family.list(i)));
      });
    }
  }
  if (shared.any_shared())
    for (std::size_t i = 0; i < family.size(); ++i) sums[i] = sums[shared.first[i]];
  kept.noted_fault = any_noted.load(std::memory_order_relaxed);
  noted_fault = kept.noted_fault;
  kept.terms = step.terms.fold;
  kept.lookup_generation = lookup_generation;
  kept.generations = generations;
  kept.valid = true;
  return kept.sums;
}

// Whether two keys' lists are the same run of the family's entries.
bool same_run(const RecordList& a, const RecordList& b) noexcept { return a.begin == b.begin && a.size == b.size; }

// The keys in order, each storing its value; the terms read the target, so
// each key's sums are taken right before its store under a read guard of
// the target. With `at_once`, when the lists repay it, every record's
// terms are first gathered once, its numerator taken apart (record_terms.hpp),
// and each key finishes its numerators from them and all_x and all_y as they
// stand at its turn; keys that share one run of entries (the sample keys of
// a gene under "y") read it copied out in one stream, the first of them
// copying it, and take over its Σd. Nothing but the target is written during
// the step, so these are the sums each key's own fold would give. The long
// lists are split over a team of the pool's threads that stays for the whole
// step (worker_pool.hpp): a key's pieces are handed out by a few stores, and
// the keys on one run hand each thread the same pieces of the copy, which
// stay in its caches.
void run_keys_reading_target(CAVI& m, const GaussianStep& step, const Lookup& lookup, const FamilyMap& family,
                             std::span<const std::uint64_t> targets, bool at_once) {
  HeldArrays held(m, step.terms.arrays & ~step.target_bit);
  GatheredTable gathered;
  const GatheredTable* table = nullptr;
  if (at_once && step.terms.sweep_gathered != nullptr && !family.per_data_key && !held.strict() &&
      family.size() > 0) {
    PassMemo& memo = m.pass_memo();
    const SharedLists& shared = shared_lists(memo, step.family, family, m.lookup.generation());
    if (lists_repay_a_sweep(lookup, family, shared) && running_worker_threads() > 0) {
      gathered = step.terms.sweep_gathered(held.views(), lookup, memo.record_terms);
      table = &gathered;
    }
  }
  const bool runs = table != nullptr && table->unreadable == 0;
  // The keys' folds go one after another; where some list is long enough to
  // be split, a team holds the pool's threads across them.
  std::optional<PieceTeam> team;
  // No team while the target is poisoned: every key then takes the checked
  // path, whose sections need the pool's threads the team would hold.
  if (table != nullptr && !step.target->is_poisoned() &&
      std::any_of(family.lists.begin(), family.lists.end(), [](const RecordList& l) { return l.size > kHandOffLength; }))
    team.emplace();
  PieceTeam* const splits = team ? &*team : nullptr;
  GatheredRun run;
  if (runs && !m.all_x.is_poisoned() && !m.all_y.is_poisoned())
    run.short_offsets = std::as_const(m.all_x).read()->size() <= kShortOffsetLimit &&
                        std::as_const(m.all_y).read()->size() <= kShortOffsetLimit;
  bool holds_run = false;  // whether `run` holds the run `run_list`
  RecordList run_list;
  for (std::size_t i = 0; i < family.size(); ++i) {
    const auto list = family.list(i);
    const std::uint64_t offset = targets.empty() ? kAbsentKey : targets[i];
    if (held.strict() || step.target->is_poisoned()) {
      holds_run = false;
      update_key_checked(m, step, lookup, family.keys[i], list, offset);
      continue;
    }
    const bool reuse = runs && holds_run && same_run(run_list, family.lists[i]);
    const bool copy = runs && !reuse && i + 1 < family.size() && same_run(family.lists[i + 1], family.lists[i]);
    if (copy) {
      holds_run = true;
      run_list = family.lists[i];
    }
    TermSums sums;
    {
      const auto target = std::as_const(*step.target).read();
      const ArrayViews views = held.views_with(step.target_bit, target->data());
      if (reuse) {
        sums = step.terms.fold_run(run, views, splits);
      } else if (table != nullptr) {
        sums = step.terms.fold_gathered(*table, lookup, list, views, copy ? &run : nullptr, splits);
        if (copy) run.denominator = sums.denominator;
      } else {
        sums = step.terms.fold(views, lookup, list);
      }
    }
    const double value = new_value(step, sums);
    if (sums.numerator_fault == kNoFault && sums.denominator_fault == kNoFault && is_readable(offset)) {
      (*step.target->write())[offset] = value;
      continue;
    }
    held.release();
    step.terms.raise_noted(m, lookup, list, sums);
    store_value(m, step, family.keys[i], offset, value);
    held.acquire();
  }
}

// The keys' stores in key order, each sum from `ahead` or folded at the
// key's turn; a key with a noted fault or an unresolved offset takes the
// checked path there.
void store_in_order(CAVI& m, const GaussianStep& step, const Lookup& lookup, const FamilyMap& family,
                    std::span<const std::uint64_t> targets, std::span<const TermSums> ahead, HeldArrays& held) {
  double* target = held.written(step.target_bit);
  for (std::size_t i = 0; i < family.size(); ++i) {
    const auto list = family.list(i);
    const std::uint64_t offset = targets.empty() ? kAbsentKey : targets[i];
    if (held.strict()) {
      update_key_checked(m, step, lookup, family.keys[i], list, offset);
      continue;
    }
    const TermSums sums = ahead.empty() ? step.terms.fold(held.views(), lookup, list) : ahead[i];
    const double value = new_value(step, sums);
    if (sums.numerator_fault == kNoFault && sums.denominator_fault == kNoFault && is_readable(offset)) {
      target[offset] = value;
      continue;
    }
    held.release();
    step.terms.raise_noted(m, lookup, list, sums);
    store_value(m, step, family.keys[i], offset, value);
    held.acquire();
    target = held.written(step.target_bit);
  }
}

// Keys per task of the stores made on the pool.
constexpr std::size_t kStoreBlock = 4096;

// The keys in order when no term reads the target: its write guard is held
// with the terms' read guards across keys. With `at_once`, the sums of all
// keys are computed at once beforehand where they can be.
void run_independent_keys(CAVI& m, const GaussianStep& step, const Lookup& lookup, const FamilyMap& family,
                          std::span<const std::uint64_t> targets, bool at_once) {
  HeldArrays held(m, step.terms.arrays, step.target_bit);
  std::span<const TermSums> ahead;
  bool taken_over = false;
  bool noted_fault = false;
  if (!held.strict() && at_once)
    ahead = sums_at_once(m, step, lookup, family, held.views(), taken_over, noted_fault);
  double* target = held.written(step.target_bit);
  // With every sum known and clean, and every key on a cell of its own, the
  // stores go to distinct cells in any order: they are made on the pool.
  if (!ahead.empty() && !noted_fault && family.size() > kStoreBlock &&
      targets_stand_apart(m.pass_memo(), step.family, family, m.lookup.generation()) &&
      running_worker_threads() > 0) {
    for_each_index((family.size() + kStoreBlock - 1) / kStoreBlock, [&](std::size_t b) {
      const std::size_t end = (b + 1) * kStoreBlock < family.size() ? (b + 1) * kStoreBlock : family.size();
      for (std::size_t i = b * kStoreBlock; i < end; ++i) target[targets[i]] = new_value(step, ahead[i]);
    });
  } else {
    store_in_order(m, step, lookup, family, targets, ahead, held);
  }
  // Sums a companion step has taken over are not taken over again in a
  // pass (its base step writes what they read before they could be), so
  // their memory is given back until the base step computes them anew.
  if (taken_over) release_key_sums(m.pass_memo(), step.family);
}

// The step either way: the frame around the keys is the same.
void run_step(CAVI& m, const GaussianStep& step, bool at_once) {
  if (m.verbose) m.output().write(step.verbose_line);
  const auto lookup = m.lookup.read();
  const FamilyMap* family = lookup->find(step.family);
  if (family == nullptr) raise_missing_key(kFamilyLabels[static_cast<std::size_t>(step.family)], "lookup");
  std::span<const std::uint64_t> targets;
  if (family->targets.size() == family->size()) targets = family->targets;
  if (m.debug) {
    for (std::size_t i = 0; i < family->size(); ++i)
      update_key_checked(m, step, *lookup, family->keys[i], family->list(i),
                         targets.empty() ? kAbsentKey : targets[i]);
    return;
  }
  if ((step.terms.arrays & step.target_bit) != 0) {
    run_keys_reading_target(m, step, *lookup, *family, targets, at_once);
  } else {
    run_independent_keys(m, step, *lookup, *family, targets, at_once);
  }
}

}  // namespace

void run_key_after_key(CAVI& m, const GaussianStep& step) { run_step(m, step, false); }
void run_keys_at_once(CAVI& m, const GaussianStep& step) { run_step(m, step, true); }

void run_gaussian_step(CAVI& m, const GaussianStep& step) {
  const bool ahead = (step.terms.arrays & step.target_bit) == 0 || step.terms.sweep_gathered != nullptr;
  if (ahead && !m.debug) {
    run_keys_at_once(m, step);
  } else {
    run_key_after_key(m, step);
  }
}

}  // namespace velkora
