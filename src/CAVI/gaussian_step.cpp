// The frame of the eight Gaussian update steps: key order, the new value,
// the store and its debug lines.
#include "gaussian_step.hpp"

#include <utility>

#include "faults.hpp"

namespace velkora {
namespace {

// The key's flat offset in the target array by the read rule's texts.
std::uint64_t resolve_target(const GaussianStep& step, std::string_view key, const Array& array) {
  if (step.index_map != nullptr)
    return resolve_index(*step.index_map, step.map_name, key, array, step.target->name());
  return resolve_cell(*step.cell_map, step.map_name, key, array, step.target->name());
}

// Stores one key's new value. A key whose offset the index could not resolve
// takes the read rule's path, which faults at the old-value line with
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

double new_value(const GaussianStep& step, const TermSums& sums) {
  const double numerator = step.prio_tau * step.prio_mu + sums.numerator;
  const double denominator = step.prio_tau + sums.denominator;
  return numerator / denominator;
}

// One key by the read rule's path: its own guards for the section, the
// store with its debug lines.
void update_key_checked(const CAVI& m, const GaussianStep& step, const Lookup& lookup,
                        std::string_view key, std::span<const std::uint32_t> list, std::uint64_t offset) {
  store_value(m, step, key, offset, new_value(step, step.terms.sum(m, lookup, list)));
}

}  // namespace

void run_gaussian_step(CAVI& m, const GaussianStep& step) {
  if (m.verbose) m.output().write(step.verbose_line);
  const auto lookup = m.lookup.read();
  const FamilyMap* family = lookup->find(step.family);
  if (family == nullptr) raise_missing_key(kFamilyLabels[static_cast<std::size_t>(step.family)], "lookup");
  const bool have_targets = family->targets.size() == family->size();
  auto offset_of = [&](std::size_t i) { return have_targets ? family->targets[i] : kAbsentKey; };
  if (m.debug) {
    for (std::size_t i = 0; i < family->size(); ++i)
      update_key_checked(m, step, *lookup, family->keys[i], family->list(i), offset_of(i));
    return;
  }
  // Guards held across keys: read guards on the arrays the terms read, and
  // the target's write guard when no term reads it. When the terms read the
  // target (x, y), its read guard is taken for each section and its write
  // guard for each store, so the pool never reads a write-guarded array.
  const bool target_read = (step.terms.arrays & step.target_bit) != 0;
  HeldArrays held(m, step.terms.arrays & ~step.target_bit, target_read ? 0u : step.target_bit);
  for (std::size_t i = 0; i < family->size(); ++i) {
    const auto list = family->list(i);
    const std::uint64_t offset = offset_of(i);
    if (held.strict() || (target_read && step.target->is_poisoned())) {
      update_key_checked(m, step, *lookup, family->keys[i], list, offset);
      continue;
    }
    TermSums sums;
    if (target_read) {
      const auto target = std::as_const(*step.target).read();
      sums = step.terms.fold(held.views_with(step.target_bit, target->data()), *lookup, list);
    } else {
      sums = step.terms.fold(held.views(), *lookup, list);
    }
    const double value = new_value(step, sums);
    if (sums.numerator_fault == kNoFault && sums.denominator_fault == kNoFault && is_readable(offset)) {
      if (target_read) {
        (*step.target->write())[offset] = value;
      } else {
        held.written(step.target_bit)[offset] = value;
      }
      continue;
    }
    held.release();
    step.terms.raise_noted(m, *lookup, list, sums);
    store_value(m, step, family->keys[i], offset, value);
    held.acquire();
  }
}

}  // namespace velkora
