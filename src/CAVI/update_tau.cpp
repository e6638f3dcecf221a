// The precision step.
#include "update_tau.hpp"

#include "faults.hpp"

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

// The keys of the step with the guards held, through positions of the
// index's width.
template <class Positions>
void update_tau_keys(CAVI& m, const Lookup& index, const FamilyMap& family, HeldArrays& held,
                     const Positions* positions) {
  const bool have_targets = family.per_data_key || family.targets.size() == family.size();
  // The flat offset of key i's cell, or a marker.
  auto target = [&](std::size_t i) -> std::uint64_t {
    if (!family.per_data_key) return family.targets[i];
    return (positions[i].readable & kRoleT) != 0 ? positions[i].t : kAbsentKey;
  };
  auto fast = [&](std::size_t i) {
    const auto list = family.list(i);
    return have_targets && list.size() == 1 && is_readable(target(i)) &&
           (positions[list[0]].readable & TauTerms::kBetaRoles) == TauTerms::kBetaRoles;
  };
  for (std::size_t i = 0; i < family.size(); ++i) {
    if (held.strict() || !fast(i)) {
      held.release();
      update_tau_key_checked(m, index, family, i);
      held.acquire();
      continue;
    }
    if (i + kPositionsAhead < family.size() && family.list(i + kPositionsAhead).size() == 1)
      prefetch_positions(positions + family.list(i + kPositionsAhead)[0]);
    if (i + kValuesAhead < family.size() && fast(i + kValuesAhead))
      prefetch_reads<kReadArrays | kArrAlpha | kArrBeta>(held.views(), positions[family.list(i + kValuesAhead)[0]]);
    const std::uint64_t cell = target(i);
    const BasicFastReader<Positions> rd(held.views(), positions[family.list(i)[0]]);
    double* alpha = held.written(kArrAlpha);
    double* beta = held.written(kArrBeta);
    alpha[cell] = TauTerms::alpha(rd);
    beta[cell] = TauTerms::beta(rd);
    held.written(kArrTau)[cell] = alpha[cell] / beta[cell];
  }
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
  // Held across keys; released before a key takes the checked path.
  HeldArrays held(*this, kReadArrays, kArrAlpha | kArrBeta | kArrTau);
  with_positions(*index, [&](const auto* positions) { update_tau_keys(*this, *index, *family, held, positions); });
}

}  // namespace velkora
