// The subset join behind the r and s collectors: items (parameter keys) and
// queries (asked by data keys) are small sets of name numbers, and a data key
// is listed under every item of its tag whose set holds one of its query
// sets.
//
// Cost: the data keys' queries are formed in parallel, numbered on the
// calling thread (one probe per run of equal sets) and grouped by set (a
// counting sort); then every run of items with one set looks up the set's
// nonempty subsets (at most seven probes), merges their lists, and each
// item of the run takes, by binary search, the data keys of its tag from
// the merged list. So a join takes time near linear in items + data keys +
// listed pairs, with no item-by-data-key comparison; everything but the
// numbering is spread over the worker pool in blocks. Set tables are
// NumberedTables keyed by the sorted ids.
//
// Thread-safety: join_data_keys is called from the calling thread and
// raises its fault there, after the parallel walk; the workers only read
// the forms and the tables and write their own blocks.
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
// full, since many probes of the join miss.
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

// The query sets of one block of data keys: runs of consecutive queries of
// one set (one triple in several samples asks for one set), each over a
// range of `asks`, the (tag << 32 | data key) of its queries.
struct QueryRun {
  SmallSet set;
  std::uint64_t hash;  // hash_set(set)
  std::uint32_t begin, end;
};
struct QueryBlock {
  std::vector<QueryRun> runs;
  std::vector<std::uint64_t> asks;

  void add(const SmallSet& q, std::uint32_t tag, std::uint32_t data_key) {
    const auto at = static_cast<std::uint32_t>(asks.size());
    asks.push_back((std::uint64_t{tag} << 32) | data_key);
    if (!runs.empty() && runs.back().set == q) {
      runs.back().end = at + 1;
    } else {
      runs.push_back({q, hash_set(q), at, at + 1});
    }
  }
};

// The data keys' query sets, numbered, each with the data keys that ask for
// it as (tag << 32 | data key), ascending: by tag, then in data-key order
// (a data key asking for one set twice is there twice, side by side).
struct QueryLists {
  // The sets of three ids and the smaller ones, numbered together: the
  // table of the smaller sets stays small, and in cache, where every item
  // looks up six of them.
  SmallSetTable full, small;
  std::vector<std::uint64_t> offsets;  // set i is asks[offsets[i], offsets[i + 1])
  std::vector<std::uint64_t> asks;

  const SmallSetTable& table_of(const SmallSet& q) const noexcept { return q.size == 3 ? full : small; }
  bool empty() const noexcept { return full.empty() && small.empty(); }
  // The asks of set `id`. Any thread.
  std::span<const std::uint64_t> list(std::uint32_t id) const noexcept {
    return {asks.data() + offsets[id], static_cast<std::size_t>(offsets[id + 1] - offsets[id])};
  }
};

// Numbers the query sets of the blocks (in the order of the blocks, each in
// data-key order) and lists their data keys, ordering each list by tag on
// the worker pool. Releases the blocks. Calling thread. Cost: one probe per
// run of equal sets (the slots of a block's runs fetched while the block
// before is numbered), a counting sort of the runs, and a sort of each list
// whose tags are out of order.
QueryLists group_queries(std::vector<QueryBlock>&& blocks);

// The lists of the items: item j's list holds, in data-key order and once
// each, the data keys of its tag that ask for some nonempty subset of its
// set; a data key flagged in `checked` only when accept(data key, j) holds.
// Items are pulled in blocks on the worker pool (the subsets of a set are
// looked up once per run of items with that set), and each list depends on
// the item alone, so the lists are the same at every thread count. accept
// is called from the workers and must not throw. Calling thread.
Grouped pull_item_lists(const TaggedSets& items, const QueryLists& queries, const std::vector<std::uint8_t>& checked,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& accept);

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
// sets; an item is reached by a data key of its tag when its set holds one
// of those sets; and when checked(ask) holds, accept(ask, j) has the last
// word on each item j reached. The data keys are grouped by query set, then
// every item pulls its list from the lists of its subsets. The lists come
// in data-key order, each data key at most once per item.
template <class Ask, class MakeAsk, class QueriesOf, class Checked, class Accept>
Grouped join_data_keys(std::span<const DataKeyForm> forms, const TaggedSets& items, const char* malformed,
                       const MakeAsk& make_ask, const QueriesOf& queries, const Checked& checked,
                       const Accept& accept) {
  const std::size_t n = forms.size();
  const std::size_t nblocks = (n + kJoinBlock - 1) / kJoinBlock;
  std::vector<QueryBlock> asked(nblocks);
  std::vector<std::uint8_t> bad(nblocks);
  std::vector<std::uint8_t> check(n);
  std::vector<std::uint8_t> any_check(nblocks);
  for_each_block(n, [&](std::size_t b, std::size_t begin, std::size_t end) {
    Ask a{};
    const DataKeyForm* prev = nullptr;  // the previous data key, when it split into four parts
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
      const auto key = static_cast<std::uint32_t>(d);
      queries(a, [&](const SmallSet& q) { asked[b].add(q, a.tag, key); });
      if (checked(a)) check[d] = any_check[b] = 1;
    }
  });
  if (std::find(bad.begin(), bad.end(), 1) != bad.end()) raise_fault(malformed);
  const QueryLists lists = group_queries(std::move(asked));
  const bool checks = std::find(any_check.begin(), any_check.end(), 1) != any_check.end();
  if (!checks) std::vector<std::uint8_t>().swap(check);
  return pull_item_lists(items, lists, check, [&](std::uint32_t d, std::uint32_t j) {
    Ask a{};
    make_ask(forms[d], false, a);
    return accept(a, j);
  });
}

}  // namespace velkora
