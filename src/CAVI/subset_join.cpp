// The grouping of the data keys' queries by set, the items' pull of their
// lists, and the block runner of the joins.
#include "subset_join.hpp"

#include <utility>

#include "worker_pool.hpp"

namespace velkora {

QueryLists group_queries(std::vector<QueryBlock>&& blocks) {
  QueryLists g;
  std::size_t full_runs = 0;
  for (const QueryBlock& b : blocks) {
    for (const QueryRun& r : b.runs) full_runs += r.set.size == 3;
  }
  g.full.reserve(full_runs);
  const auto fetch = [&](const QueryBlock& b) {
    for (const QueryRun& r : b.runs) g.table_of(r.set).prefetch(r.hash);
  };
  // Each run's number, in the order of the runs.
  std::vector<std::uint32_t> ids;
  ids.reserve(full_runs);
  std::vector<std::uint64_t> counts;
  std::uint32_t count = 0;
  if (!blocks.empty()) fetch(blocks[0]);
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (b + 1 < blocks.size()) fetch(blocks[b + 1]);
    for (const QueryRun& r : blocks[b].runs) {
      const auto [id, stored] = (r.set.size == 3 ? g.full : g.small).insert(r.set, count, r.hash);
      if (stored) {
        ++count;
        counts.push_back(0);
      }
      ids.push_back(id);
      counts[id] += r.end - r.begin;
    }
  }
  g.offsets.assign(std::size_t{count} + 1, 0);
  for (std::uint32_t k = 0; k < count; ++k) g.offsets[k + 1] = g.offsets[k] + counts[k];
  g.asks.resize(g.offsets[count]);
  std::vector<std::uint64_t>& fill = counts;
  std::copy(g.offsets.begin(), g.offsets.end() - 1, fill.begin());
  std::size_t run = 0;
  for (QueryBlock& b : blocks) {
    for (const QueryRun& r : b.runs) {
      std::uint64_t& at = fill[ids[run++]];
      std::copy(b.asks.begin() + r.begin, b.asks.begin() + r.end, g.asks.begin() + static_cast<std::ptrdiff_t>(at));
      at += r.end - r.begin;
    }
    b = QueryBlock{};
  }
  std::vector<QueryBlock>().swap(blocks);
  // Each list is in data-key order; ordered by tag, it stays in data-key
  // order within a tag.
  for_each_block(count, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const auto first = g.asks.begin() + static_cast<std::ptrdiff_t>(g.offsets[k]);
      const auto last = g.asks.begin() + static_cast<std::ptrdiff_t>(g.offsets[k + 1]);
      if (!std::is_sorted(first, last)) std::sort(first, last);
    }
  });
  return g;
}

namespace {

// The nonempty subsets of the set of one run of items (consecutive items
// with one set), and the numbers of those some data key asks for.
struct RunSubsets {
  std::size_t end = 0;  // the run's items end here
  std::uint32_t nsubs = 0, nids = 0;
  std::array<SmallSet, 7> subs;
  std::array<std::uint64_t, 7> hashes{};
  std::array<std::uint32_t, 7> ids{};
};

// The runs of items [begin, end), with their subsets looked up: every
// subset's slot is fetched before the first look-up, so that the cache
// misses of a block overlap.
void look_up_runs(const TaggedSets& items, const QueryLists& queries, std::size_t begin, std::size_t end,
                  std::vector<RunSubsets>& runs) {
  runs.clear();
  for (std::size_t j = begin; j < end; ++j) {
    const SmallSet& s = items.sets[j];
    if (j != begin && s == items.sets[j - 1]) {
      runs.back().end = j + 1;
      continue;
    }
    RunSubsets& r = runs.emplace_back();
    r.end = j + 1;
    for (std::uint32_t mask = 1; mask < (1u << s.size); ++mask) {
      SmallSet& sub = r.subs[r.nsubs];
      for (std::uint32_t i = 0; i < s.size; ++i) {
        if (mask & (1u << i)) sub.ids[sub.size++] = s.ids[i];
      }
      r.hashes[r.nsubs] = hash_set(sub);
      queries.table_of(sub).prefetch(r.hashes[r.nsubs++]);
    }
  }
  for (RunSubsets& r : runs) {
    for (std::uint32_t k = 0; k < r.nsubs; ++k) {
      const SmallSet& sub = r.subs[k];
      if (const std::uint32_t id = queries.table_of(sub).find(sub, r.hashes[k]); id != kNoId) {
        __builtin_prefetch(&queries.offsets[id]);
        r.ids[r.nids++] = id;
      }
    }
  }
}

}  // namespace

Grouped pull_item_lists(const TaggedSets& items, const QueryLists& queries, const std::vector<std::uint8_t>& checked,
                        const std::function<bool(std::uint32_t, std::uint32_t)>& accept) {
  const std::size_t n = items.sets.size();
  Grouped g;
  g.offsets.assign(n + 1, 0);
  std::vector<std::vector<std::uint32_t>> blocks((n + kJoinBlock - 1) / kJoinBlock);
  if (!queries.empty()) {
    for_each_block(n, [&](std::size_t b, std::size_t begin, std::size_t end) {
      std::vector<std::uint32_t>& out = blocks[b];
      std::vector<RunSubsets> runs;
      look_up_runs(items, queries, begin, end, runs);
      std::vector<std::uint64_t> merged;
      std::size_t j = begin;
      for (const RunSubsets& r : runs) {
        // The asks of every subset of the run's set, of all tags, ordered by
        // tag and then data key, each once (several subsets may reach one
        // data key, and one set may be asked twice by a data key); with a
        // single subset asked, its list is that order already.
        std::span<const std::uint64_t> asks;
        if (r.nids == 1) {
          asks = queries.list(r.ids[0]);
        } else {
          merged.clear();
          for (std::uint32_t k = 0; k < r.nids; ++k) {
            const auto list = queries.list(r.ids[k]);
            merged.insert(merged.end(), list.begin(), list.end());
          }
          std::sort(merged.begin(), merged.end());
          asks = merged;
        }
        for (; j < r.end; ++j) {
          const std::size_t start = out.size();
          const std::uint64_t low = std::uint64_t{items.tags[j]} << 32;
          // (tag + 1) << 32 fits: tags are below 2^32 - 1.
          const auto from = std::lower_bound(asks.begin(), asks.end(), low);
          const auto to = std::lower_bound(from, asks.end(), low + (std::uint64_t{1} << 32));
          std::uint64_t last = ~std::uint64_t{0};
          for (auto it = from; it != to; ++it) {
            if (*it == last) continue;
            last = *it;
            out.push_back(static_cast<std::uint32_t>(*it));
          }
          if (!checked.empty()) {
            const auto item = static_cast<std::uint32_t>(j);
            const auto first = out.begin() + static_cast<std::ptrdiff_t>(start);
            out.erase(
                std::remove_if(first, out.end(), [&](std::uint32_t d) { return checked[d] && !accept(d, item); }),
                out.end());
          }
          g.offsets[j + 1] = out.size() - start;
        }
      }
    });
  }
  for (std::size_t j = 0; j < n; ++j) g.offsets[j + 1] += g.offsets[j];
  g.values.resize(g.offsets[n]);
  for_each_block(blocks.size(), [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      std::copy(blocks[b].begin(), blocks[b].end(), g.values.begin() + static_cast<std::ptrdiff_t>(g.offsets[b * kJoinBlock]));
      std::vector<std::uint32_t>().swap(blocks[b]);
    }
  });
  return g;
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
