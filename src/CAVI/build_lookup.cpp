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
  // Each collector sees the families built before it (the y collector
  // reads the x family's lists).
  using Families = std::array<FamilyMap, 6>;
  using Collector = FamilyMap (*)(RecordTable&, const Families&);
  static constexpr std::pair<const char*, Collector> kPhases[] = {
      {"Extracting x values.\n", [](RecordTable& t, const Families&) { return collect_all_x_keys(t); }},
      {"Extracting y values.\n", [](RecordTable& t, const Families& f) { return collect_all_y_keys(t, f[0]); }},
      {"Extracting r values.\n", [](RecordTable& t, const Families&) { return collect_all_r_keys(t); }},
      {"Extracting s values.\n", [](RecordTable& t, const Families&) { return collect_all_s_keys(t); }},
      {"Extracting tau values.\n", [](RecordTable& t, const Families&) { return collect_all_tau_keys(t); }},
      {"Extracting mae values.\n", [](RecordTable& t, const Families&) { return collect_all_mae_keys(t); }},
  };
  Families families;
  for (std::size_t f = 0; f < families.size(); ++f) {
    if (m.verbose) m.output().write(kPhases[f].first);
    families[f] = kPhases[f].second(table, families);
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
