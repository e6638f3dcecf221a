// Grouping of listed entries into lists: the last step of the lists that
// the byte scan of the data keys finds (the x family, and the y lists of
// guides that are not x keys).
//
// Cost: one stable counting sort, O(entries + lists x chunks) time and
// memory, the chunks (up to 64, by the sizes alone) counted and placed on
// the worker pool; the lists are the same for every cut.
// Thread-safety: called on the calling thread; the workers write only their
// own chunk's counters and the lists' places that are theirs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velkora {

// One listed entry before grouping: the list it belongs to and a value.
struct KeyedEntry {
  std::uint32_t key;
  std::uint32_t value;
};

// Lists as runs of one array: list i is values[offsets[i], offsets[i + 1]).
struct Grouped {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> values;

  std::span<const std::uint32_t> list(std::size_t i) const noexcept {
    return {values.data() + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i])};
  }
};

// Groups the pairs into `nkeys` lists by key (every key below nkeys). Stable:
// within a list the values keep the order in which they were produced.
// Releases the pairs.
Grouped group_by_key(std::vector<KeyedEntry>&& pairs, std::size_t nkeys);

// The same for pairs produced in blocks (by the workers of a parallel walk):
// the blocks in order, as if concatenated. Releases the blocks.
Grouped group_by_key(std::vector<std::vector<KeyedEntry>>&& blocks, std::size_t nkeys);

}  // namespace velkora
