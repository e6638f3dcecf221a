// The keys of a family whose record lists are one shared run of the index's
// entries (all sample keys of one gene under "y"), as the memo of the passes
// keeps them (pass_memo.hpp) and the steps and the blocked folds walk them.
// A type only; no cost of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkora {

struct SharedLists {
  bool valid = false;
  std::uint64_t lookup_generation = 0;
  std::size_t keys = 0;
  // Both empty when every key has a run of its own.
  std::vector<std::uint32_t> first;     // first[i]: the first key whose list is key i's run
  std::vector<std::uint32_t> distinct;  // the keys i with first[i] == i, in order

  bool any_shared() const noexcept { return !first.empty(); }
  std::size_t distinct_count() const noexcept { return any_shared() ? distinct.size() : keys; }
  std::size_t distinct_key(std::size_t d) const noexcept { return any_shared() ? distinct[d] : d; }
};

}  // namespace velkora
