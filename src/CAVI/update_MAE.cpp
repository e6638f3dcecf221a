// The fit error step.
#include "update_MAE.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

#include "faults.hpp"
#include "term_sums.hpp"
#include "worker_pool.hpp"

namespace velkora {
namespace {

// One partial result of the fold: the running sum of |residual| and the list position of the first
// record whose values could not all be read, kNoFault while there is none.
struct AbsSum {
  double sum = 0.0;
  std::size_t fault = kNoFault;
};

AbsSum join_abs_sums(const AbsSum& left, const AbsSum& right) noexcept {
  // Sums add, and the smaller fault position wins, so partial results joined in list order keep
  // the earliest unreadable record. For example, faults 7 and 3 give 3.
  return {left.sum + right.sum, left.fault < right.fault ? left.fault : right.fault};
}

// S for the records `list` names; raises the fault of the first record whose
// residual cannot be read.
double sum_abs_residuals_of(const CAVI& m, const Lookup& lookup, std::span<const std::uint32_t> list) {
  HeldArrays section(m, MaeResidual::kArrays);
  // In a strict section every residual comes from a checked read, one record after another, and is
  // then summed by sum_abs_residuals.
  if (section.strict()) {
    std::vector<double> residuals(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) residuals[j] = mae_residual(m, record_texts(m, lookup, list[j]));
    return sum_abs_residuals(residuals);
  }
  const AbsSum result = fold_records<MaeResidual::kArrays>(
      section.views(), lookup, list, AbsSum{},
      [](AbsSum& acc, std::size_t j, const auto& p, const auto& rd) {
        // A record is summed on the fast path only when all nine roles of the residual are
        // readable. Otherwise its position is noted once and it adds nothing.
        if ((p.readable & MaeResidual::kRoles) == MaeResidual::kRoles)
          acc.sum = acc.sum + std::fabs(MaeResidual::residual(rd));
        else if (acc.fault == kNoFault)
          acc.fault = j;
      },
      join_abs_sums);
  // The held arrays are let go before the faulting record is read again through the checked
  // reader.
  section.release();
  // The fault comes from the checked residual of that one record, so it is the fault the checked
  // path would raise there.
  if (result.fault != kNoFault) raise_checked([&] { return mae_residual(m, record_texts(m, lookup, list[result.fault])); });
  return result.sum;
}

}  // namespace

double mae_residual(const CAVI& m, const LookupRecord& rec) {
  CheckedReader rd(m, rec);
  return MaeResidual::residual(rd);
}

double sum_abs_residuals(std::span<const double> residuals) {
  // Starts from +0.0. Each range adds its |residual| values left to right, and the range sums are
  // then joined by plain addition.
  return deterministic_reduce(
      residuals.size(), 0.0,
      [residuals](std::size_t begin, std::size_t end, double acc) {
        for (std::size_t i = begin; i < end; ++i) acc = acc + std::fabs(residuals[i]);
        return acc;
      },
      [](double left, double right) { return left + right; });
}

void CAVI::calc_MAE() {
  if (verbose) output().write("Updating MAE value\n");
  double S = 0.0;
  std::size_t count = 0;
  {
    const auto index = lookup.read();
    const FamilyMap* family = index->find(Family::mae);
    if (family == nullptr) raise_missing_key("mae", "lookup");
    // Linear scan of the family's keys for kMaeKey. The first match is used, and no match raises a
    // missing-key fault.
    std::size_t all = kNoFault;
    for (std::size_t i = 0; i < family->size(); ++i) {
      if (family->keys[i] == kMaeKey) {
        all = i;
        break;
      }
    }
    if (all == kNoFault) raise_missing_key(kMaeKey, "the family \"mae\" of lookup");
    const auto list = family->list(all);
    // The lookup read guard stays held for the whole sum, and the block ends it before the history
    // is written.
    S = sum_abs_residuals_of(*this, *index, list);
    count = list.size();
  }
  const double N = static_cast<double>(count);
  // Appends the mean to the MAE history rather than replacing the last value. The debug line
  // prints that new last entry.
  MAE.write()->push_back(S / N);
  if (debug) {
    const auto history = MAE.read();
    write_value_line(output(), "New MAE ", history->back());
  }
}

}  // namespace velkora
