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

// The questions the data keys ask: the distinct query sets, numbered, kept
// apart by size (the tables of one and two names stay small); each data
// key's query numbers and tag; and whether its candidates need the exact
// test. Data keys are added in order: their queries, then close_data_key.
struct Queries {
  std::array<SmallSetTable, 3> by_size;
  std::uint32_t count = 0;
  std::vector<std::uint64_t> begin;  // data key d's queries are ids[begin[d], begin[d + 1])
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> tag;
  std::vector<std::uint8_t> check;  // 1: test each candidate with `accept`

  explicit Queries(std::size_t ndata) {
    begin.reserve(ndata + 1);
    begin.push_back(0);
    ids.reserve(ndata);
    tag.reserve(ndata);
    check.reserve(ndata);
  }
  void add(const SmallSet& s) {
    const std::uint32_t id = by_size[s.size - 1].insert(s, count);
    if (id == count) ++count;
    ids.push_back(id);
  }
  void close_data_key(std::uint32_t t, bool needs_check = false) {
    begin.push_back(ids.size());
    tag.push_back(t);
    check.push_back(needs_check ? 1 : 0);
  }
  std::uint32_t find(const SmallSet& s) const noexcept { return by_size[s.size - 1].find(s); }
};

// Data key d is listed under item j when one of d's query sets is a subset
// of item j's set, the two have the same tag, and (for data keys marked
// `check`) accept(d, j) holds. Only the items' subsets that some data key
// asks for are recorded; each query's items are ordered by tag, so a data
// key reaches those of its own tag by binary search. Returns the lists of
// the items, in data-key order. `accept` may be empty when no data key is
// marked.
Grouped join_by_subsets(const TaggedSets& items, const Queries& q,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& accept);

}  // namespace velkora
