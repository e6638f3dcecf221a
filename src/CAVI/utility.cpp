// The key utilities: guide_to_gene, gene_to_guides, find_r_keys, find_s_keys.
//
// The two finders answer in O(1) on average through a per-model index
// (KeyFinder, utility.hpp) built once, on the first call, in one pass over
// hash_r or hash_s (O(size of the map) time and memory). The index gives
// exactly the answer of an exact hit first, then of visiting the stored keys
// in map order (insertion order), splitting each and stopping at the first
// rearrangement of the names or at the first malformed key. The finders of
// the record builder are built the same way with their blocks on the pool;
// these ones always on the calling thread, which never starts the pool.
#include "utility.hpp"

#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "cavi.hpp"
#include "faults.hpp"
#include "lookup.hpp"
#include "worker_pool.hpp"

namespace velkora {

std::string join_key(std::initializer_list<std::string_view> names) {
  std::string key;
  bool first = true;
  for (const std::string_view n : names) {
    if (!first) key += '_';
    key += n;
    first = false;
  }
  return key;
}

namespace {

// Calls body(b) for every block b < blocks, on the pool when `parallel`;
// the first error in block order is rethrown once all blocks have ended.
template <class Body>
void run_blocks(std::size_t blocks, bool parallel, const Body& body) {
  std::vector<std::exception_ptr> errors(blocks);
  const auto guarded = [&](std::size_t b) {
    try {
      body(b);
    } catch (...) {
      errors[b] = std::current_exception();
    }
  };
  if (parallel) {
    for_each_index(blocks, guarded);
  } else {
    for (std::size_t b = 0; b < blocks; ++b) guarded(b);
  }
  for (const auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// What a finder's build keeps per block of stored keys.
struct FinderBlock {
  std::vector<std::string_view> new_names;  // in order of first sight in the block
  std::vector<std::uint32_t> shared;        // new_names[k] is numbered shared[k] in `names`
  std::size_t first_malformed = npos;
  std::vector<std::uint32_t> exact;  // keys of the block for exact_
};

// A key's sorted names and its position in the map.
template <std::size_t N>
struct SortedKey {
  std::array<std::uint32_t, N> ids;
  std::uint32_t position;
};

}  // namespace

// Three passes over the blocks: split each key and number its parts in a
// table of the block's own (few distinct names, so the block's list of new
// names is short); give the blocks' names their numbers in `names`, block
// after block, which is the order of first sight of one walk; turn each
// key's numbers into those. Then first_ takes every key before the first
// malformed one, the first in map order winning for equal sorted names, and
// exact_ every other well-formed key, in map order.
template <std::size_t N>
void KeyFinder<N>::build_from(const StoredKeys& keys, NameIds& names, const FinderSchedule& schedule) {
  const std::size_t n = keys.size;
  const std::size_t block_keys = std::max<std::size_t>(schedule.block_keys, 1);
  const std::size_t blocks = (n + block_keys - 1) / block_keys;
  const auto begin_of = [&](std::size_t b) { return b * block_keys; };
  const auto end_of = [&](std::size_t b) { return std::min(n, (b + 1) * block_keys); };
  empty_map_ = n == 0;

  // Per key its numbers (the block's, then the shared ones); a malformed
  // key has kNoName first (no name is ever numbered kNoName) and nothing
  // else written.
  UninitializedVector<Ids> ids(n);
  std::vector<FinderBlock> block(blocks);
  run_blocks(blocks, schedule.parallel, [&](std::size_t b) {
    FinderBlock& out = block[b];
    NameIds local;
    // Consecutive keys often share their three names (one gene triple in
    // several samples): their numbers are kept for the next key.
    std::array<std::string_view, N> prev{};
    Ids last{};
    bool have_prev = false;
    for (std::size_t i = begin_of(b); i < end_of(b); ++i) {
      const auto parts = split_exact<N>(keys.key(keys.map, i));
      if (!parts) {
        ids[i][0] = kNoName;
        if (out.first_malformed == npos) out.first_malformed = i;
        continue;
      }
      const bool same = have_prev && std::equal(prev.begin(), prev.begin() + 3, parts->begin());
      for (std::size_t p = same ? 3 : 0; p < N; ++p) {
        last[p] = local.intern((*parts)[p]);
        if (last[p] == out.new_names.size()) out.new_names.push_back((*parts)[p]);
      }
      ids[i] = last;
      prev = *parts;
      have_prev = true;
    }
  });
  std::size_t first_malformed = npos;
  for (FinderBlock& b : block) {
    b.shared.reserve(b.new_names.size());
    for (const std::string_view name : b.new_names) b.shared.push_back(names.intern(name));
    if (first_malformed == npos) first_malformed = b.first_malformed;
  }
  has_malformed_ = first_malformed != npos;
  // Only keys before the first malformed one can be reached by the visit;
  // they go to first_, whose shard of each is noted with its shared numbers.
  const std::size_t reachable = std::min(n, first_malformed);
  constexpr std::size_t kShards = ShardedIdTupleTable<N>::kShards;
  UninitializedVector<std::uint8_t> shard_of(reachable);
  std::vector<std::size_t> place(blocks * kShards, 0);  // per block and shard: its keys, then where they go
  run_blocks(blocks, schedule.parallel, [&](std::size_t b) {
    const std::vector<std::uint32_t>& shared = block[b].shared;
    std::size_t* count = &place[b * kShards];
    for (std::size_t i = begin_of(b); i < end_of(b); ++i) {
      if (ids[i][0] == kNoName) continue;
      for (std::uint32_t& id : ids[i]) id = shared[id];
      if (i < reachable) {
        const std::size_t s = ShardedIdTupleTable<N>::shard_of(sorted(ids[i]));
        shard_of[i] = static_cast<std::uint8_t>(s);
        ++count[s];
      }
    }
  });

  // The reachable keys listed shard after shard, each shard's in map order;
  // then every shard keeps the first of equal sorted names, as one walk
  // inserting in map order would.
  std::array<std::size_t, kShards + 1> shard_begin{};
  std::size_t listed = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    shard_begin[s] = listed;
    for (std::size_t b = 0; b < blocks; ++b) listed += std::exchange(place[b * kShards + s], listed);
  }
  shard_begin[kShards] = listed;
  // Each with its sorted names, so that a shard reads its keys in one sweep.
  UninitializedVector<SortedKey<N>> order(reachable);
  run_blocks(blocks, schedule.parallel, [&](std::size_t b) {
    std::size_t* next = &place[b * kShards];
    for (std::size_t i = begin_of(b); i < std::min(end_of(b), reachable); ++i)
      order[next[shard_of[i]]++] = {sorted(ids[i]), static_cast<std::uint32_t>(i)};
  });
  std::array<std::size_t, kShards> dropped{};
  run_blocks(kShards, schedule.parallel, [&](std::size_t s) {
    IdTupleTable<N>& table = first_.shard(s);
    table.reserve(shard_begin[s + 1] - shard_begin[s]);
    for (std::size_t k = shard_begin[s]; k < shard_begin[s + 1]; ++k) table.append(order[k].ids, order[k].position);
    dropped[s] = table.place_appended();
  });
  const bool repeats = std::any_of(dropped.begin(), dropped.end(), [](std::size_t d) { return d != 0; });
  if (!repeats && reachable == n) return;
  // Every well-formed key not in first_ can still be an exact hit.
  run_blocks(blocks, schedule.parallel, [&](std::size_t b) {
    for (std::size_t i = begin_of(b); i < end_of(b); ++i) {
      if (ids[i][0] == kNoName) continue;
      if (i >= reachable || first_.find(sorted(ids[i])) != i) block[b].exact.push_back(static_cast<std::uint32_t>(i));
    }
  });
  for (const FinderBlock& b : block) {
    for (const std::uint32_t i : b.exact) exact_.append(ids[i], i);
  }
  exact_.place_appended();
}

template class KeyFinder<3>;
template class KeyFinder<4>;

// The finders of one model: the names of the stored keys of hash_r and
// hash_s, and the index of each map, built on the first call that needs it.
struct KeyFinderIndex {
  NameIds names;
  KeyFinder<3> r;
  KeyFinder<4> s;
};

void KeyFinderIndexDeleter::operator()(KeyFinderIndex* p) const noexcept { delete p; }

const std::string& CAVI::guide_to_gene(std::string_view guide) const {
  const auto* entry = guide_to_gene_map.find(guide);
  if (entry == nullptr) raise_fault("Failed to map guide to gene");
  return entry->value;
}

const TextList& CAVI::gene_to_guides(std::string_view gene) const {
  const auto* entry = gene_to_guide_map.find(gene);
  if (entry == nullptr) raise_fault("Failed to map gene to guides");
  return entry->value;
}

std::optional<std::string_view> CAVI::find_s_keys(std::string_view a, std::string_view b,
                                                  std::string_view c, std::string_view d) const {
  if (hash_s.empty()) return std::nullopt;
  if (!s_key_finder_) {
    s_key_finder_.reset(new KeyFinderIndex());
    s_key_finder_->s.build(hash_s, s_key_finder_->names);
  }
  const std::size_t i = s_key_finder_->s.find(hash_s, s_key_finder_->names, {a, b, c, d});
  if (i == KeyFinder<4>::kMalformed) raise_fault("Error find_s_key in utility");
  if (i == KeyFinder<4>::kAbsent) return std::nullopt;
  return std::string_view(hash_s.entry(i).key);
}

std::optional<std::string_view> CAVI::find_r_keys(std::string_view a, std::string_view b,
                                                  std::string_view c) const {
  if (hash_r.empty()) return std::nullopt;
  if (!r_key_finder_) {
    r_key_finder_.reset(new KeyFinderIndex());
    r_key_finder_->r.build(hash_r, r_key_finder_->names);
  }
  const std::size_t i = r_key_finder_->r.find(hash_r, r_key_finder_->names, {a, b, c});
  if (i == KeyFinder<3>::kMalformed) raise_fault("Error find_r_key in utility");
  if (i == KeyFinder<3>::kAbsent) return std::nullopt;
  return std::string_view(hash_r.entry(i).key);
}

}  // namespace velkora
