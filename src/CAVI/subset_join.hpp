// The subset join behind the r and s collectors: items (parameter keys) and
// queries (asked by data keys) are small sets of name numbers, and a data key
// is listed under every item of its tag that holds one of its query sets.
//
// Cost: each item contributes at most seven subsets (one probe each), each
// query one probe, each listed pair one step; so a join takes time near
// linear in items + queries + listed pairs, with no item-by-data-key
// comparison. Set tables are TaggedTables keyed by the sorted ids.
//
// Thread-safety: the tables and queries belong to one caller; const members
// may be called from many threads at once, additions need exclusive access.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "grouped_lists.hpp"
#include "hash_mix.hpp"
#include "tagged_table.hpp"

namespace velkora {

// The id of something not found (a set, a name).
inline constexpr std::uint32_t kNoId = ~std::uint32_t{0};

// A set of at most three distinct ids, sorted.
struct SmallSet {
  std::uint32_t size = 0;
  std::array<std::uint32_t, 3> ids{};
  friend bool operator==(const SmallSet&, const SmallSet&) = default;
};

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

// Small sets, each with a number.
class SmallSetTable {
 public:
  // The number of `s`; absent, `s` is stored with number `next`.
  std::uint32_t insert(const SmallSet& s, std::uint32_t next) {
    return table_.item(table_.insert(s, [&] { return Stored{s, next}; }).first).id;
  }
  // The number of `s`, or kNoId.
  std::uint32_t find(const SmallSet& s) const noexcept {
    const std::size_t i = table_.position(s);
    return i == Table::npos ? kNoId : table_.item(i).id;
  }
  bool empty() const noexcept { return table_.empty(); }
  void reserve(std::size_t n) { table_.reserve(n); }

 private:
  struct Stored {
    SmallSet set;
    std::uint32_t id;
  };
  struct Traits {
    using Key = SmallSet;
    static const SmallSet& key_of(const Stored& s) noexcept { return s.set; }
    static std::uint64_t hash(const SmallSet& s) noexcept {
      std::uint64_t h = s.size;
      for (std::uint32_t i = 0; i < s.size; ++i) h = h * kHashFold + s.ids[i];
      return mix_hash(h);
    }
    // Kept at most half full: most probes of the join miss.
    static constexpr std::size_t kMinSlots = 16;
    static constexpr std::size_t kLoadNum = 1, kLoadDen = 2;
    static constexpr const char* kFullMessage = "SmallSetTable: too many sets";
  };
  using Table = TaggedTable<Stored, Traits>;
  Table table_;
};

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

}  // namespace velkora
