// The subset index: the items' own sets and the asked smaller subsets, each
// with its items ordered by tag; and the block runner of the joins.
#include "subset_join.hpp"

#include <utility>

#include "worker_pool.hpp"

namespace velkora {

namespace {

// Numbers s in `table`, the next number being the table's size.
std::uint32_t number(SmallSetTable& table, const SmallSet& s, std::uint32_t& count) {
  const auto [id, stored] = table.insert(s, count);
  if (stored) ++count;
  return id;
}

}  // namespace

SubsetIndex::SubsetIndex(const TaggedSets& items) : items_(&items), tags_(&items.tags) {
  const auto nitems = static_cast<std::uint32_t>(items.sets.size());
  // Consecutive items often share their set (one gene triple in several
  // samples): at most one new set per run, and the last number is kept.
  std::size_t runs = 0;
  for (std::uint32_t j = 0; j < nitems; ++j) {
    if (j == 0 || !(items.sets[j] == items.sets[j - 1])) ++runs;
  }
  full_.reserve(runs);
  std::uint32_t count = 0;
  std::vector<KeyedEntry> pairs;
  pairs.reserve(nitems);
  std::uint32_t last_id = kNoId;
  for (std::uint32_t j = 0; j < nitems; ++j) {
    const SmallSet& s = items.sets[j];
    if (s.size != 3) continue;
    if (last_id == kNoId || !(s == items.sets[j - 1])) last_id = number(full_, s, count);
    pairs.push_back({last_id, j});
  }
  full_items_ = group_by_key(std::move(pairs), count);
  order_by_tag(full_items_);
}

void SubsetIndex::add_small(std::span<const SmallSet> small_queries) {
  std::uint32_t count = 0;
  for (const SmallSet& q : small_queries) number(small_, q, count);
  if (count == 0) return;
  // A filter of one bit per set hash, about sixteen bits per asked set and
  // small enough to stay in cache: most subsets of the items are asked by
  // no data key, and the filter turns those away without a probe.
  unsigned shift = 64 - 10;
  while (shift > 40 && (std::uint64_t{1} << (64 - shift)) < std::uint64_t{count} * 16) --shift;
  std::vector<std::uint64_t> filter(std::size_t{1} << (64 - shift - 6));
  const auto bit_of = [shift](const SmallSet& q) { return hash_set(q) >> shift; };
  for (std::uint32_t id = 0; id < count; ++id) {
    const std::uint64_t b = bit_of(small_.key(id));
    filter[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
  // Each item under each of its subsets of fewer than three names that a
  // data key asks for; the numbers of the last set are kept.
  const auto nitems = static_cast<std::uint32_t>(items_->sets.size());
  std::vector<KeyedEntry> pairs;
  std::array<std::uint32_t, 7> last_ids{};
  std::uint32_t last_count = 0;
  for (std::uint32_t j = 0; j < nitems; ++j) {
    const SmallSet& s = items_->sets[j];
    if (j == 0 || !(s == items_->sets[j - 1])) {
      last_count = 0;
      for (std::uint32_t mask = 1; mask < (1u << s.size); ++mask) {
        SmallSet sub;
        for (std::uint32_t i = 0; i < s.size; ++i) {
          if (mask & (1u << i)) sub.ids[sub.size++] = s.ids[i];
        }
        if (sub.size == 3) continue;
        const std::uint64_t b = bit_of(sub);
        if ((filter[b >> 6] & (std::uint64_t{1} << (b & 63))) == 0) continue;
        const std::uint32_t id = small_.find(sub);
        if (id != kNoId) last_ids[last_count++] = id;
      }
    }
    for (std::uint32_t i = 0; i < last_count; ++i) pairs.push_back({last_ids[i], j});
  }
  small_items_ = group_by_key(std::move(pairs), count);
  order_by_tag(small_items_);
}

void SubsetIndex::order_by_tag(Grouped& lists) const {
  const auto tag_less = [&](std::uint32_t i, std::uint32_t j) { return (*tags_)[i] < (*tags_)[j]; };
  for (std::size_t id = 0; id + 1 < lists.offsets.size(); ++id) {
    const auto first = lists.values.begin() + static_cast<std::ptrdiff_t>(lists.offsets[id]);
    const auto last = lists.values.begin() + static_cast<std::ptrdiff_t>(lists.offsets[id + 1]);
    if (!std::is_sorted(first, last, tag_less)) std::stable_sort(first, last, tag_less);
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

}  // namespace velkora
