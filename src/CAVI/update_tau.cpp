// The precision step.
#include "update_tau.hpp"

#include "faults.hpp"
#include "pass_memo.hpp"
#include "worker_pool.hpp"

namespace velkora {
namespace {

// Read by tau_beta; all_beta is read through its write guard.
constexpr std::uint32_t kReadArrays = TauTerms::kBetaArrays & ~kArrBeta;

std::uint64_t cell_of(const CAVI& m, std::string_view key, const Array& array, std::string_view name) {
  return resolve_cell(m.hash_td, "hash_td", key, array, name);
}

void store_in_cell(CAVI& m, RwLock<Array>& lock, std::string_view key, double value) {
  const auto array = lock.write();
  (*array)[cell_of(m, key, *array, lock.name())] = value;
}

// Key i of the family (lookup.hpp: a family of one record per data key
// keeps no keys of its own).
std::string_view tau_key(const CAVI& m, const FamilyMap& family, std::size_t i) {
  return family.per_data_key ? std::string_view(m.hash_td.entry(i).key) : family.keys[i];
}

// One key by checked reads, with every lock, print and fault in its order.
void update_tau_key_checked(CAVI& m, const Lookup& index, const FamilyMap& family, std::size_t i) {
  const std::string_view key = tau_key(m, family, i);
  const auto list = family.list(i);
  if (list.size() != 1) raise_fault("Wrong length of indices in update_tau");
  const LookupRecord rec = record_texts(m, index, list[0]);
  const double a = tau_alpha(m, rec);
  store_in_cell(m, m.all_alpha, key, a);
  const double b = tau_beta(m, rec);
  store_in_cell(m, m.all_beta, key, b);
  double t;
  {
    const auto alpha = m.all_alpha.read();
    const auto beta = m.all_beta.read();
    t = (*alpha)[cell_of(m, key, *alpha, m.all_alpha.name())] /
        (*beta)[cell_of(m, key, *beta, m.all_beta.name())];
  }
  if (m.debug) {
    const auto tau = m.all_tau.read();
    write_value_line(m.output(), "Old tau ", (*tau)[cell_of(m, key, *tau, m.all_tau.name())]);
  }
  store_in_cell(m, m.all_tau, key, t);
  if (m.debug) {
    const auto tau = m.all_tau.read();
    write_value_line(m.output(), "New tau ", (*tau)[cell_of(m, key, *tau, m.all_tau.name())]);
  }
}

// The flat offset of key i's cell, or a marker (a family of one record per
// data key answers it from that record's "t" offset).
template <class Positions>
std::uint64_t tau_target(const FamilyMap& family, const Positions* positions, std::size_t i) {
  if (!family.per_data_key) return family.targets[i];
  return (positions[i].readable & kRoleT) != 0 ? positions[i].t : kAbsentKey;
}

// The new alpha, beta and tau of every key that `fast` admits, computed at
// once on the pool, when each key has its own cell that no other key reads
// or writes: a key's values then do not depend on the keys stored before
// it, so they are those the key-after-key loop computes at its turn. Empty
// when the keys do not own their cells, an array is poisoned, or the pool
// has one thread (computing ahead would only add a pass over the values);
// the loop then computes every key at its turn.
template <class Positions, class Fast>
std::span<const TauValues> tau_values_at_once(CAVI& m, const Lookup& index, const FamilyMap& family,
                                              const Positions* positions, const Fast& fast) {
  if (family.size() < 2 || running_worker_threads() < 2) return {};
  PassMemo& memo = m.pass_memo();
  if (!tau_keys_own_their_cells(memo, index, family, m.lookup.generation())) return {};
  const HeldArrays held(m, kReadArrays | kArrAlpha | kArrBeta);
  if (held.strict()) return {};
  // The Gaussian steps run before this one in a pass and read their per-record
  // terms no more: their store holds these values, so that the step adds
  // nothing to the passes' peak.
  TauValues* values = memo.record_terms.hold<TauValues>(family.size());
  for_each_index(family.size(), [&](std::size_t i) {
    values[i].computed = fast(i);
    if (!values[i].computed) return;
    const BasicFastReader<Positions> rd(held.views(), positions[family.list(i)[0]]);
    const double alpha = TauTerms::alpha(rd);
    const double beta = TauTerms::beta(rd);
    values[i] = {alpha, beta, alpha / beta, true};
  });
  return {values, family.size()};
}

// Keys per task of the step computed and stored on the pool.
constexpr std::size_t kTauBlock = 8192;

// Computes and stores every key's alpha, beta and tau on the pool, when
// each key has its own cell that no other key reads or writes and every key
// is read fast: a key then reads only values no other key stores, and stores
// into a cell no other key touches, so any order gives the key-after-key
// loop's values. Returns false, having done nothing, when it cannot.
template <class Positions, class Fast>
bool store_tau_at_once(CAVI& m, const Lookup& index, const FamilyMap& family, const Positions* positions,
                       const Fast& fast) {
  if (family.size() < 2 || running_worker_threads() < 2) return false;
  PassMemo& memo = m.pass_memo();
  if (!tau_keys_own_their_cells(memo, index, family, m.lookup.generation())) return false;
  TauCells& cells = memo.tau_cells;
  if (!cells.all_fast_known) {
    bool all = true;
    for (std::size_t i = 0; all && i < family.size(); ++i) all = fast(i);
    cells.all_fast = all;
    cells.all_fast_known = true;
  }
  if (!cells.all_fast) return false;
  HeldArrays held(m, kReadArrays, kArrAlpha | kArrBeta | kArrTau);
  if (held.strict()) return false;
  double* alpha = held.written(kArrAlpha);
  double* beta = held.written(kArrBeta);
  double* tau = held.written(kArrTau);
  ArrayViews views = held.views();
  views.data[array_slot(kArrAlpha)] = alpha;
  views.data[array_slot(kArrBeta)] = beta;
  for_each_index((family.size() + kTauBlock - 1) / kTauBlock, [&](std::size_t b) {
    const std::size_t end = (b + 1) * kTauBlock < family.size() ? (b + 1) * kTauBlock : family.size();
    for (std::size_t i = b * kTauBlock; i < end; ++i) {
      if (i + kValuesAhead < end)
        prefetch_reads<kReadArrays | kArrAlpha | kArrBeta>(views, positions[family.list(i + kValuesAhead)[0]]);
      const BasicFastReader<Positions> rd(views, positions[family.list(i)[0]]);
      const double a = TauTerms::alpha(rd);
      const double bb = TauTerms::beta(rd);
      const std::uint64_t cell = tau_target(family, positions, i);
      alpha[cell] = a;
      beta[cell] = bb;
      tau[cell] = a / bb;
    }
  });
  return true;
}

// The keys of the step without `debug`, through positions of the index's
// width: with `at_once`, values computed at once where they can be; the
// others at their turn, each key that cannot be read fast by the checked
// path.
template <class Positions>
void update_tau_keys(CAVI& m, const Lookup& index, const FamilyMap& family, const Positions* positions,
                     bool at_once) {
  const bool have_targets = family.per_data_key || family.targets.size() == family.size();
  auto fast = [&](std::size_t i) {
    const auto list = family.list(i);
    return have_targets && list.size() == 1 && is_readable(tau_target(family, positions, i)) &&
           (positions[list[0]].readable & TauTerms::kBetaRoles) == TauTerms::kBetaRoles;
  };
  if (at_once && store_tau_at_once(m, index, family, positions, fast)) return;
  const std::span<const TauValues> ahead =
      at_once ? tau_values_at_once(m, index, family, positions, fast) : std::span<const TauValues>{};
  // Held across keys; released before a key takes the checked path.
  HeldArrays held(m, kReadArrays, kArrAlpha | kArrBeta | kArrTau);
  double* alpha = held.written(kArrAlpha);
  double* beta = held.written(kArrBeta);
  double* tau = held.written(kArrTau);
  for (std::size_t i = 0; i < family.size(); ++i) {
    const bool computed = !ahead.empty() && ahead[i].computed;
    if (held.strict() || !(computed || fast(i))) {
      held.release();
      update_tau_key_checked(m, index, family, i);
      held.acquire();
      alpha = held.written(kArrAlpha);
      beta = held.written(kArrBeta);
      tau = held.written(kArrTau);
      continue;
    }
    const std::uint64_t cell = tau_target(family, positions, i);
    if (computed) {
      alpha[cell] = ahead[i].alpha;
      beta[cell] = ahead[i].beta;
      tau[cell] = ahead[i].tau;
      continue;
    }
    if (i + kPositionsAhead < family.size() && family.list(i + kPositionsAhead).size() == 1)
      prefetch_positions(positions + family.list(i + kPositionsAhead)[0]);
    if (i + kValuesAhead < family.size() && fast(i + kValuesAhead))
      prefetch_reads<kReadArrays | kArrAlpha | kArrBeta>(held.views(), positions[family.list(i + kValuesAhead)[0]]);
    const BasicFastReader<Positions> rd(held.views(), positions[family.list(i)[0]]);
    alpha[cell] = TauTerms::alpha(rd);
    beta[cell] = TauTerms::beta(rd);
    tau[cell] = alpha[cell] / beta[cell];
  }
}

// The step either way: the frame around the keys is the same.
void run_tau_step(CAVI& m, bool at_once) {
  if (m.verbose) m.output().write("Updating tau values\n");
  const auto index = m.lookup.read();
  const FamilyMap* family = index->find(Family::tau);
  if (family == nullptr) raise_missing_key("tau", "lookup");
  if (family->size() == 0) return;
  if (m.debug) {
    for (std::size_t i = 0; i < family->size(); ++i) update_tau_key_checked(m, *index, *family, i);
    return;
  }
  with_positions(*index, [&](const auto* positions) { update_tau_keys(m, *index, *family, positions, at_once); });
}

}  // namespace

double tau_alpha(const CAVI& m, const LookupRecord& rec) {
  CheckedReader rd(m, rec);
  return TauTerms::alpha(rd);
}

double tau_beta(const CAVI& m, const LookupRecord& rec) {
  CheckedReader rd(m, rec);
  return TauTerms::beta(rd);
}

void update_tau_key_after_key(CAVI& m) { run_tau_step(m, false); }
void update_tau_keys_at_once(CAVI& m) { run_tau_step(m, true); }

void CAVI::update_tau() {
  if (debug) {
    update_tau_key_after_key(*this);
  } else {
    update_tau_keys_at_once(*this);
  }
}

}  // namespace velkora
