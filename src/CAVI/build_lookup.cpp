// Filling the reference index: the phase table, the run of the collectors
// and the storing of the six families (see build_lookup.hpp).
#include "build_lookup.hpp"

#include <array>
#include <cstddef>
#include <utility>

#include "lookup_functions.hpp"

namespace velkora {

// Prints the phase lines and runs the six collectors in order; nothing is
// stored in `lookup` until all six families are built, so a fault leaves it
// empty. Records that cannot fault are built ahead in data-key order (for
// locality); the others are built, and fault, where a collector first lists
// them. The records table goes in with the first family.
void fill_lookup(CAVI& m) {
  if (m.verbose) m.output().write("Extracting references for speed up.\n");
  RecordTable table(m, read_index_shapes(m));
  table.build_ahead();
  using Collector = FamilyMap (*)(RecordTable&);
  static constexpr std::pair<const char*, Collector> kPhases[] = {
      {"Extracting x values.\n", collect_all_x_keys},
      {"Extracting y values.\n", collect_all_y_keys},
      {"Extracting r values.\n", collect_all_r_keys},
      {"Extracting s values.\n", collect_all_s_keys},
      {"Extracting tau values.\n", collect_all_tau_keys},
      {"Extracting mae values.\n", collect_all_mae_keys},
  };
  std::array<FamilyMap, 6> families;
  for (std::size_t f = 0; f < families.size(); ++f) {
    if (m.verbose) m.output().write(kPhases[f].first);
    families[f] = kPhases[f].second(table);
  }
  for (std::size_t f = 0; f < families.size(); ++f) {
    auto index = m.lookup.write();
    if (f == 0) {
      index->positions = std::move(table.positions);
      index->wide_positions = std::move(table.wide_positions);
      index->keys = std::move(table.keys);
    }
    index->families[f] = std::move(families[f]);
  }
}

}  // namespace velkora
