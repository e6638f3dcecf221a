// The precision step.
#include "update_tau.hpp"

#include "faults.hpp"
#include "gaussian_step.hpp"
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

// One key by checked reads, with every lock, print and fault in its order.
void update_tau_key_checked(CAVI& m, const Lookup& index, const FamilyMap& family, std::size_t i) {
  const std::string_view key = family.keys[i];
  const auto list = family.list(i);
  if (list.size() != 1) raise_fault("Wrong length of indices in update_tau");
  const LookupRecord& rec = index.records[list[0]];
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

// The new alpha, beta and tau of every key that `fast` admits, computed at
// once on the pool, when each key has its own cell that no other key reads
// or writes: a key's values then do not depend on the keys stored before
// it, so they are those the key-after-key loop computes at its turn. Empty
// when the keys do not own their cells, an array is poisoned, the steps go
// key after key, or the pool has one thread (computing ahead would only add
// a pass over the values); the loop then computes every key at its turn.
template <class Fast>
std::span<const TauValues> tau_values_at_once(const CAVI& m, const Lookup& index, const FamilyMap& family,
                                              const Fast& fast) {
  if (!keys_at_once() || family.size() < 2 || running_worker_threads() < 2) return {};
  PassMemo& memo = pass_memo(m);
  if (!tau_keys_own_their_cells(memo, index, family, m.lookup.generation())) return {};
  const HeldArrays held(m, kReadArrays | kArrAlpha | kArrBeta);
  if (held.strict()) return {};
  memo.tau_values.resize(family.size());
  TauValues* values = memo.tau_values.data();
  const RecordPositions* positions = index.positions.data();
  for_each_index(family.size(), [&](std::size_t i) {
    values[i].computed = fast(i);
    if (!values[i].computed) return;
    const FastReader rd(held.views(), positions[family.list(i)[0]]);
    const double alpha = TauTerms::alpha(rd);
    const double beta = TauTerms::beta(rd);
    values[i] = {alpha, beta, alpha / beta, true};
  });
  return memo.tau_values;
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

void CAVI::update_tau() {
  if (verbose) output().write("Updating tau values\n");
  const auto index = lookup.read();
  const FamilyMap* family = index->find(Family::tau);
  if (family == nullptr) raise_missing_key("tau", "lookup");
  if (family->size() == 0) return;
  if (debug) {
    for (std::size_t i = 0; i < family->size(); ++i) update_tau_key_checked(*this, *index, *family, i);
    return;
  }
  const bool have_targets = family->targets.size() == family->size();
  const RecordPositions* positions = index->positions.data();
  auto fast = [&](std::size_t i) {
    const auto list = family->list(i);
    return have_targets && list.size() == 1 && is_readable(family->targets[i]) &&
           (positions[list[0]].readable & TauTerms::kBetaRoles) == TauTerms::kBetaRoles;
  };
  const std::span<const TauValues> at_once = tau_values_at_once(*this, *index, *family, fast);
  // Held across keys; released before a key takes the checked path.
  HeldArrays held(*this, kReadArrays, kArrAlpha | kArrBeta | kArrTau);
  double* alpha = held.written(kArrAlpha);
  double* beta = held.written(kArrBeta);
  double* tau = held.written(kArrTau);
  for (std::size_t i = 0; i < family->size(); ++i) {
    const bool computed = !at_once.empty() && at_once[i].computed;
    if (held.strict() || !(computed || fast(i))) {
      held.release();
      update_tau_key_checked(*this, *index, *family, i);
      held.acquire();
      alpha = held.written(kArrAlpha);
      beta = held.written(kArrBeta);
      tau = held.written(kArrTau);
      continue;
    }
    const std::uint64_t cell = family->targets[i];
    if (computed) {
      alpha[cell] = at_once[i].alpha;
      beta[cell] = at_once[i].beta;
      tau[cell] = at_once[i].tau;
      continue;
    }
    if (i + kPositionsAhead < family->size() && family->lists[i + kPositionsAhead].size == 1)
      prefetch_positions(positions + family->list(i + kPositionsAhead)[0]);
    if (i + kValuesAhead < family->size() && fast(i + kValuesAhead))
      prefetch_reads<kReadArrays | kArrAlpha | kArrBeta>(held.views(), positions[family->list(i + kValuesAhead)[0]]);
    const FastReader rd(held.views(), positions[family->list(i)[0]]);
    alpha[cell] = TauTerms::alpha(rd);
    beta[cell] = TauTerms::beta(rd);
    tau[cell] = alpha[cell] / beta[cell];
  }
}

}  // namespace velkora
