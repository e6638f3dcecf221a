// The stable counting sort that groups listed entries into lists.
#include "grouped_lists.hpp"

#include <utility>

namespace velkora {

Grouped group_by_key(std::vector<std::vector<KeyedEntry>>&& blocks, std::size_t nkeys) {
  Grouped g;
  g.offsets.assign(nkeys + 1, 0);
  std::size_t total = 0;
  for (const auto& b : blocks) {
    for (const KeyedEntry& p : b) ++g.offsets[p.key + 1];
    total += b.size();
  }
  for (std::size_t i = 0; i < nkeys; ++i) g.offsets[i + 1] += g.offsets[i];
  g.values.resize(total);
  std::vector<std::uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (auto& b : blocks) {
    for (const KeyedEntry& p : b) g.values[fill[p.key]++] = p.value;
    std::vector<KeyedEntry>().swap(b);
  }
  return g;
}

Grouped group_by_key(std::vector<KeyedEntry>&& pairs, std::size_t nkeys) {
  std::vector<std::vector<KeyedEntry>> blocks;
  blocks.push_back(std::move(pairs));
  return group_by_key(std::move(blocks), nkeys);
}

}  // namespace velkora
