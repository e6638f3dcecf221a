// The subset index: the items' own sets and the asked smaller subsets, each
// with its items ordered by tag; and the block runner of the joins.
#include "subset_join.hpp"

#include <utility>

#include "worker_pool.hpp"

namespace velkora {

SubsetIndex::SubsetIndex(const TaggedSets& items, std::span<const SmallSet> small_queries)
    : tags_(&items.tags) {
  const auto nitems = static_cast<std::uint32_t>(items.sets.size());
  std::uint32_t count = 0;
  const auto number = [&](SmallSetTable& table, const SmallSet& s) {
    const std::uint32_t id = table.insert(s, count);
    if (id == count) ++count;
    return id;
  };
  for (const SmallSet& q : small_queries) number(small_, q);
  {
    // At most one new set per run of equal consecutive sets.
    std::size_t runs = 0;
    for (std::uint32_t j = 0; j < nitems; ++j) {
      if (j == 0 || !(items.sets[j] == items.sets[j - 1])) ++runs;
    }
    full_.reserve(runs);
  }
  // Each item under its own set when it has three names, and under each of
  // its subsets of fewer names that a data key asks for. Consecutive items
  // often share their set (one gene triple in several samples), so the
  // numbers of the last set are kept.
  std::vector<KeyedEntry> pairs;
  pairs.reserve(nitems);
  SmallSet last;
  std::array<std::uint32_t, 8> last_ids{};
  std::uint32_t last_count = 0;
  for (std::uint32_t j = 0; j < nitems; ++j) {
    const SmallSet& s = items.sets[j];
    if (j == 0 || !(s == last)) {
      last = s;
      last_count = 0;
      if (s.size == 3) last_ids[last_count++] = number(full_, s);
      if (!small_.empty()) {
        for (std::uint32_t mask = 1; mask < (1u << s.size); ++mask) {
          SmallSet sub;
          for (std::uint32_t i = 0; i < s.size; ++i) {
            if (mask & (1u << i)) sub.ids[sub.size++] = s.ids[i];
          }
          if (sub.size == 3) continue;
          const std::uint32_t id = small_.find(sub);
          if (id != kNoId) last_ids[last_count++] = id;
        }
      }
    }
    for (std::uint32_t i = 0; i < last_count; ++i) pairs.push_back({last_ids[i], j});
  }
  items_of_set_ = group_by_key(std::move(pairs), count);
  // Ordered by tag, so that a data key finds those of its own tag by binary
  // search; the order within a tag does not matter (lists are grouped by
  // item afterwards).
  const auto tag_less = [&](std::uint32_t i, std::uint32_t j) { return items.tags[i] < items.tags[j]; };
  for (std::uint32_t id = 0; id < count; ++id) {
    const auto first = items_of_set_.values.begin() + static_cast<std::ptrdiff_t>(items_of_set_.offsets[id]);
    const auto last_it = items_of_set_.values.begin() + static_cast<std::ptrdiff_t>(items_of_set_.offsets[id + 1]);
    if (!std::is_sorted(first, last_it, tag_less)) std::stable_sort(first, last_it, tag_less);
  }
}

void for_each_block(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)>& f) {
  const std::size_t nblocks = (n + kJoinBlock - 1) / kJoinBlock;
  deterministic_reduce(
      nblocks, 0,
      [&](std::size_t begin, std::size_t end, int acc) {
        for (std::size_t b = begin; b < end; ++b) f(b, b * kJoinBlock, std::min(n, (b + 1) * kJoinBlock));
        return acc;
      },
      [](int left, int) { return left; });
}

bool any_of_pieces(std::size_t n, const std::function<bool(std::size_t, std::size_t)>& f) {
  return deterministic_reduce(
      n, false, [&](std::size_t begin, std::size_t end, bool acc) { return f(begin, end) || acc; },
      [](bool left, bool right) { return left || right; });
}

}  // namespace velkora
