// The stable counting sort that groups listed entries into lists.
#include "grouped_lists.hpp"

#include <utility>

namespace velkora {

Grouped group_by_key(std::vector<KeyedEntry>&& pairs, std::size_t nkeys) {
  Grouped g;
  g.offsets.assign(nkeys + 1, 0);
  for (const KeyedEntry& p : pairs) ++g.offsets[p.key + 1];
  for (std::size_t i = 0; i < nkeys; ++i) g.offsets[i + 1] += g.offsets[i];
  g.values.resize(pairs.size());
  std::vector<std::uint64_t> fill(g.offsets.begin(), g.offsets.end() - 1);
  for (const KeyedEntry& p : pairs) g.values[fill[p.key]++] = p.value;
  std::vector<KeyedEntry>().swap(pairs);
  return g;
}

}  // namespace velkora
