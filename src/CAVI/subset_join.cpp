// The subset join: every item's subsets that some data key asks for, then
// each data key's items of its own tag, grouped into the items' lists.
#include "subset_join.hpp"

#include <utility>

namespace velkora {

Grouped join_by_subsets(const TaggedSets& items, const Queries& q,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& accept) {
  const auto nitems = static_cast<std::uint32_t>(items.sets.size());
  std::vector<KeyedEntry> pairs;
  pairs.reserve(nitems);
  for (std::uint32_t j = 0; j < nitems; ++j) {
    const SmallSet& s = items.sets[j];
    for (std::uint32_t mask = 1; mask < (1u << s.size); ++mask) {
      SmallSet sub;
      for (std::uint32_t i = 0; i < s.size; ++i) {
        if (mask & (1u << i)) sub.ids[sub.size++] = s.ids[i];
      }
      if (q.by_size[sub.size - 1].empty()) continue;
      const std::uint32_t id = q.find(sub);
      if (id != kNoId) pairs.push_back({id, j});
    }
  }
  Grouped items_of_query = group_by_key(std::move(pairs), q.count);
  const auto tag_less = [&](std::uint32_t i, std::uint32_t j) { return items.tags[i] < items.tags[j]; };
  for (std::uint32_t id = 0; id < q.count; ++id) {
    const auto first = items_of_query.values.begin() + static_cast<std::ptrdiff_t>(items_of_query.offsets[id]);
    const auto last = items_of_query.values.begin() + static_cast<std::ptrdiff_t>(items_of_query.offsets[id + 1]);
    if (!std::is_sorted(first, last, tag_less)) std::stable_sort(first, last, tag_less);
  }

  std::vector<KeyedEntry> listed;
  listed.reserve(q.ids.size());
  std::vector<std::uint32_t> last_seen(nitems, 0);  // data key + 1 last listed per item
  const auto ndata = static_cast<std::uint32_t>(q.check.size());
  for (std::uint32_t d = 0; d < ndata; ++d) {
    const std::uint32_t tag = q.tag[d];
    for (std::uint64_t k = q.begin[d]; k < q.begin[d + 1]; ++k) {
      const auto list = items_of_query.list(q.ids[k]);
      const auto from = std::lower_bound(list.begin(), list.end(), tag, [&](std::uint32_t j, std::uint32_t t) {
        return items.tags[j] < t;
      });
      const auto to = std::upper_bound(from, list.end(), tag, [&](std::uint32_t t, std::uint32_t j) {
        return t < items.tags[j];
      });
      for (auto it = from; it != to; ++it) {
        const std::uint32_t j = *it;
        if (last_seen[j] == d + 1) continue;
        last_seen[j] = d + 1;
        if (q.check[d] && !accept(d, j)) continue;
        listed.push_back({j, d});
      }
    }
  }
  return group_by_key(std::move(listed), nitems);
}

}  // namespace velkora
