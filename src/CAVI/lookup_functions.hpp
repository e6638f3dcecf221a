// The collectors of the reference index: for every parameter key of the x, y,
// r, s, tau and mae families, the data keys its update sums over, with the
// records of those data keys built through the record table.
//
// Cost: every family is built in time near-linear in the number of data keys
// plus listed entries, with the same lists, in the same order, as checking
// every parameter key against every data key:
// - x and y: one multi-pattern (Aho-Corasick) byte scan of all data keys,
//   in parallel on the worker pool, for the x keys, and one for the guides
//   of the y keys' genes that are not x keys (the others have the x keys'
//   lists);
// - r: every data key asks for the set of its distinct guides, read from
//   its integer form (record_table.hpp), in parallel on the worker pool; the
//   data keys are grouped by the set they ask for, and every r key takes
//   those of the sets its distinct parts hold (its own set and its smaller
//   subsets);
// - s: the same over (sample, distinct genes), a data key asking for every
//   choice of one gene per guide among the genes whose lists hold it.
// Parameter keys, data keys and names are compared as numbers; the texts
// are read once, when the record table numbers them.
// A record is built once per data key and shared by every list that holds
// it (record_table.hpp).
//
// Faults and prints happen in the order of checking every parameter key
// against every data key: for each parameter key, in map order, its own
// checks, then (at the first r or s key) the data keys' split check, then
// its debug line, then its records. A record is built the first time a
// list holds it, with that collector's fault texts; a later list only
// refers to it.
//
// Thread-safety: called on the calling thread, inside build_lookup; the r
// and s selections spread their per-data-key work over the worker pool,
// where it only reads the key maps and the keys' integer forms. Faults and prints happen on the calling
// thread. No lock is taken except the read guards of the shapes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lookup.hpp"
#include "record_table.hpp"

namespace velkora {

// Lists of data keys (positions in hash_td, in map order) per text.
struct DataKeyLists {
  std::vector<std::uint32_t> slot_of;  // equal texts share one slot
  std::vector<std::uint64_t> offsets;  // slot i is data_keys[offsets[i], offsets[i + 1])
  std::vector<std::uint32_t> data_keys;

  std::span<const std::uint32_t> list(std::size_t text) const noexcept {
    const std::uint32_t s = slot_of[text];
    return {data_keys.data() + offsets[s], static_cast<std::size_t>(offsets[s + 1] - offsets[s])};
  }
};

// data_keys_containing: for each text, the data keys that contain it as a
// contiguous run of bytes, each data key at most once, in the map order of
// hash_td. The empty text is contained in every data key. One scan of all
// data keys for all texts together, spread over the worker pool.
DataKeyLists data_keys_containing(const CAVI& m, std::span<const std::string_view> texts);

// The six collectors. Each returns its family map, leaving `lookup` alone;
// the x, y, r and s collectors print their debug lines when `debug` is set.
// The y collector takes the x family's lists over for the guides that are x
// keys (`x_family`: what collect_all_x_keys returned for the same model).
FamilyMap collect_all_x_keys(RecordTable& table);
FamilyMap collect_all_y_keys(RecordTable& table, const FamilyMap& x_family);
FamilyMap collect_all_r_keys(RecordTable& table);
FamilyMap collect_all_s_keys(RecordTable& table);
FamilyMap collect_all_tau_keys(RecordTable& table);
FamilyMap collect_all_mae_keys(RecordTable& table);

}  // namespace velkora
