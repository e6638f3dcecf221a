// The subset join behind the r and s collectors: items (parameter keys) and
// queries (asked by data keys) are small sets of name numbers, and a data key
// is listed under every item of its tag that holds one of its query sets.
//
// Cost: each item contributes its own set and at most six smaller subsets
// (one probe each, the smaller ones only when some data key asks for a
// smaller set), each query one probe and a binary search by tag, each listed
// pair one step; so a join takes time near linear in items + data keys +
// listed pairs, with no item-by-data-key comparison. The data keys' work is
// spread over the worker pool in blocks. Set tables are TaggedTables keyed by
// the sorted ids.
//
// Thread-safety: an index is built by one thread; const members may then be
// called from many threads at once. join_data_keys is called from the
// calling thread and raises its fault there, after the parallel walk.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "faults.hpp"
#include "grouped_lists.hpp"
#include "hash_mix.hpp"
#include "tagged_table.hpp"
#include "utility.hpp"

namespace velkora {

// The id of something not found (a set, a name).
inline constexpr std::uint32_t kNoId = ~std::uint32_t{0};

// A set of at most three distinct ids, sorted.
struct SmallSet {
  std::uint32_t size = 0;
  std::array<std::uint32_t, 3> ids{};
  friend bool operator==(const SmallSet&, const SmallSet&) = default;
};

// The hash of a set, from its size and its ids.
inline std::uint64_t hash_set(const SmallSet& s) noexcept {
  return hash_ids(s.size, std::span<const std::uint32_t>(s.ids.data(), s.size));
}

// The set of the distinct ids among a, b and c.
inline SmallSet make_set(std::uint32_t a, std::uint32_t b, std::uint32_t c) noexcept {
  std::array<std::uint32_t, 3> v{a, b, c};
  std::sort(v.begin(), v.end());
  SmallSet s;
  for (const std::uint32_t id : v) {
    if (s.size == 0 || s.ids[s.size - 1] != id) s.ids[s.size++] = id;
  }
  return s;
}

inline bool set_holds(const SmallSet& s, std::uint32_t id) noexcept {
  for (std::uint32_t i = 0; i < s.size; ++i) {
    if (s.ids[i] == id) return true;
  }
  return false;
}

// Small sets, each with a number (kNoId when absent); kept at most half
// full, since most probes of the join miss.
struct SmallSetKeying {
  static std::uint64_t hash(const SmallSet& s) noexcept { return hash_set(s); }
  // Word by word, with no call out to memcmp.
  static bool equal(const SmallSet& a, const SmallSet& b) noexcept {
    return (a.size == b.size) & (a.ids[0] == b.ids[0]) & (a.ids[1] == b.ids[1]) & (a.ids[2] == b.ids[2]);
  }
  static constexpr const char* kFullMessage = "SmallSetTable: too many sets";
};
using SmallSetTable = NumberedTable<SmallSet, SmallSetKeying>;
static_assert(SmallSetTable::kNone == kNoId);

// Sets of names under a tag (the sample of an s key; 0 for r keys).
struct TaggedSets {
  std::vector<SmallSet> sets;
  std::vector<std::uint32_t> tags;
};

// The items (parameter keys) indexed by the sets a data key may ask for:
// every item's own set of three names, and every smaller set that some data
// key asks for (added once those are known), the latter in a table of their
// own that stays small. A query set reaches the items of a tag whose sets
// hold each of its ids.
class SubsetIndex {
 public:
  // The items' own sets of three names. O(items) probes.
  explicit SubsetIndex(const TaggedSets& items);

  // small_queries: the query sets of fewer than three ids that data keys
  // will ask for (repeats allowed). Only these are looked up among the
  // items' smaller subsets, so a query of fewer than three ids that is not
  // among them reaches no item. O(items + small queries) probes.
  void add_small(std::span<const SmallSet> small_queries);

  // Calls f(j) for every item j of tag `tag` whose set holds q, each once.
  // Safe from many threads at once (not while add_small runs).
  template <class F>
  void for_each_item(const SmallSet& q, std::uint32_t tag, F&& f) const {
    const bool full = q.size == 3;
    const SmallSetTable& table = full ? full_ : small_;
    if (table.empty()) return;
    const std::uint32_t id = table.find(q);
    if (id == kNoId) return;
    const auto list = (full ? full_items_ : small_items_).list(id);
    const auto from = std::lower_bound(list.begin(), list.end(), tag,
                                       [&](std::uint32_t j, std::uint32_t t) { return (*tags_)[j] < t; });
    for (auto it = from; it != list.end() && (*tags_)[*it] == tag; ++it) f(*it);
  }

 private:
  // Orders each list by tag, so that a data key finds those of its own tag
  // by binary search (the order within a tag does not matter: lists are
  // grouped by item afterwards).
  void order_by_tag(Grouped& lists) const;

  const TaggedSets* items_;
  const std::vector<std::uint32_t>* tags_;
  SmallSetTable full_;   // the items' sets of three names
  SmallSetTable small_;  // the asked sets of fewer names
  Grouped full_items_;   // per number in full_, its items
  Grouped small_items_;  // per number in small_, the items holding that set
};

// Runs f(block, begin, end) over the blocks of kJoinBlock data keys that
// cover [0, n), spread over the worker pool. f must not throw; it may write
// only what belongs to its block.
inline constexpr std::size_t kJoinBlock = 64;
void for_each_block(std::size_t n, const std::function<void(std::size_t, std::size_t, std::size_t)>& f);

// The lists of a join in which every data key (given by its integer form,
// `forms`, in the map order of hash_td) asks the items (r or s keys) for a
// few query sets. The forms are read in parallel on the worker pool; a data
// key that does not split into four parts ends the call with `malformed`.
// make_ask(form, same, ask) fills a data key's ask (`same`: the previous
// data key of the block had the same guide numbers and left its ask in
// `ask`), false when it asks for nothing; queries(ask, add) gives its query
// sets; accept(ask, j) has the last word on each item reached. Sets of
// three names are answered at once; a data key with a smaller set waits
// until all of those are known and indexed. The lists come in data-key
// order, each data key at most once per item.
template <class Ask, class MakeAsk, class QueriesOf, class Accept>
Grouped join_data_keys(std::span<const DataKeyForm> forms, const TaggedSets& items, const char* malformed,
                       const MakeAsk& make_ask, const QueriesOf& queries, const Accept& accept) {
  const std::size_t n = forms.size();
  const std::size_t nblocks = (n + kJoinBlock - 1) / kJoinBlock;
  SubsetIndex index(items);
  std::vector<std::vector<KeyedEntry>> pairs(nblocks);
  std::vector<std::vector<std::pair<std::uint32_t, Ask>>> waiting(nblocks);
  std::vector<std::uint8_t> bad(nblocks);
  const auto list_data_key = [&](const Ask& a, std::uint32_t d, std::vector<std::uint32_t>& found,
                                 std::vector<KeyedEntry>& out) {
    found.clear();
    std::size_t asked = 0;
    queries(a, [&](const SmallSet& q) {
      ++asked;
      index.for_each_item(q, a.tag, [&](std::uint32_t j) { found.push_back(j); });
    });
    // Several query sets may reach one item: it lists the data key once.
    if (asked > 1) {
      std::sort(found.begin(), found.end());
      found.erase(std::unique(found.begin(), found.end()), found.end());
    }
    for (const std::uint32_t j : found) {
      if (accept(a, j)) out.push_back({j, d});
    }
  };

  for_each_block(n, [&](std::size_t b, std::size_t begin, std::size_t end) {
    Ask a{};
    const DataKeyForm* prev = nullptr;  // the previous data key, when it split into four parts
    std::vector<std::uint32_t> found;
    for (std::size_t d = begin; d < end; ++d) {
      const DataKeyForm& f = forms[d];
      if (!f.four_parts) {
        bad[b] = 1;
        prev = nullptr;
        continue;
      }
      const bool same = prev != nullptr && prev->guides == f.guides;
      prev = &f;
      if (!make_ask(f, same, a)) continue;
      bool small = false;
      queries(a, [&](const SmallSet& q) { small = small || q.size < 3; });
      if (small) {
        waiting[b].emplace_back(static_cast<std::uint32_t>(d), a);
      } else {
        list_data_key(a, static_cast<std::uint32_t>(d), found, pairs[b]);
      }
    }
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) raise_fault(malformed);

  std::vector<SmallSet> small;
  for (const auto& w : waiting) {
    for (const auto& [d, a] : w) {
      queries(a, [&](const SmallSet& q) {
        if (q.size < 3) small.push_back(q);
      });
    }
  }
  if (!small.empty()) {
    index.add_small(small);
    for_each_block(n, [&](std::size_t b, std::size_t, std::size_t) {
      std::vector<std::uint32_t> found;
      for (const auto& [d, a] : waiting[b]) list_data_key(a, d, found, pairs[b]);
    });
  }
  Grouped lists = group_by_key(std::move(pairs), items.sets.size());
  if (!small.empty()) {
    // The waiting data keys came last in their blocks.
    for (std::size_t j = 0; j < items.sets.size(); ++j) {
      const auto first = lists.values.begin() + static_cast<std::ptrdiff_t>(lists.offsets[j]);
      const auto last = lists.values.begin() + static_cast<std::ptrdiff_t>(lists.offsets[j + 1]);
      if (!std::is_sorted(first, last)) std::sort(first, last);
    }
  }
  return lists;
}

}  // namespace velkora
