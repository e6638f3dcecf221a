// The precision step.
#include "update_tau.hpp"

#include <optional>
#include <string>

#include "faults.hpp"
#include "float_format.hpp"

namespace velkora {
namespace {

constexpr std::uint32_t kReadArrays =
    kArrD | kArrX | kArrXX | kArrY | kArrYY | kArrR | kArrRR | kArrS | kArrSS;

// The guards of the fast path, held across keys: write guards on the three
// stored arrays, read guards on the others. Never held while a fault can be
// raised: a key that needs the read rule's path releases them first.
class TauGuards {
 public:
  explicit TauGuards(CAVI& m) : m_(m) { acquire(); }
  bool strict() const noexcept { return strict_; }
  // The read views, with alpha and beta through the write guards.
  const ArrayViews& views() const noexcept { return views_; }
  double* alpha() const noexcept { return (*alpha_)->data(); }
  double* beta() const noexcept { return (*beta_)->data(); }
  double* tau() const noexcept { return (*tau_)->data(); }

  void acquire() {
    strict_ = m_.all_alpha.is_poisoned() || m_.all_beta.is_poisoned() || m_.all_tau.is_poisoned();
    if (strict_) return;
    reads_.emplace(m_, kReadArrays);
    if (reads_->strict()) {
      reads_.reset();
      strict_ = true;
      return;
    }
    alpha_.emplace(m_.all_alpha.write());
    beta_.emplace(m_.all_beta.write());
    tau_.emplace(m_.all_tau.write());
    ArrayViews v = reads_->views();
    v.alpha = alpha();
    v.beta = beta();
    views_ = v;
  }
  void release() noexcept {
    tau_.reset();
    beta_.reset();
    alpha_.reset();
    reads_.reset();
  }

 private:
  CAVI& m_;
  std::optional<SectionViews> reads_;
  std::optional<WriteGuard<Array>> alpha_, beta_, tau_;
  ArrayViews views_;
  bool strict_ = false;
};

void print_tau_line(const CAVI& m, std::string_view prefix, double value) {
  std::string line(prefix);
  append_float(line, value);
  line += ".\n";
  m.output().write(line);
}

std::uint64_t cell_of(const CAVI& m, std::string_view key, const Array& array, std::string_view name) {
  return resolve_cell(m.hash_td, "hash_td", key, array, name);
}

void store_in_cell(CAVI& m, RwLock<Array>& lock, std::string_view key, double value) {
  const auto array = lock.write();
  (*array)[cell_of(m, key, *array, lock.name())] = value;
}

// One key by the read rule, with every lock, print and fault in its order.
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
    print_tau_line(m, "Old tau ", (*tau)[cell_of(m, key, *tau, m.all_tau.name())]);
  }
  store_in_cell(m, m.all_tau, key, t);
  if (m.debug) {
    const auto tau = m.all_tau.read();
    print_tau_line(m, "New tau ", (*tau)[cell_of(m, key, *tau, m.all_tau.name())]);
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
  const bool have_targets = family->targets.size() == family->size();
  TauGuards guards(*this);
  for (std::size_t i = 0; i < family->size(); ++i) {
    const auto list = family->list(i);
    const bool fast = !guards.strict() && have_targets && list.size() == 1 &&
                      is_readable(family->targets[i]) &&
                      (index->positions[list[0]].readable & TauTerms::kBetaRoles) == TauTerms::kBetaRoles;
    if (!fast) {
      guards.release();
      update_tau_key_checked(*this, *index, *family, i);
      guards.acquire();
      continue;
    }
    const std::uint64_t cell = family->targets[i];
    const FastReader rd(guards.views(), index->positions[list[0]]);
    double* alpha = guards.alpha();
    double* beta = guards.beta();
    alpha[cell] = TauTerms::alpha(rd);
    beta[cell] = TauTerms::beta(rd);
    guards.tau()[cell] = alpha[cell] / beta[cell];
  }
}

}  // namespace velkora
