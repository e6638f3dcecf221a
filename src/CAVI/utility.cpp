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

// The blocks of stored keys a finder's build works in.
struct FinderBlocks {
  std::size_t n;           // stored keys
  std::size_t block_keys;  // keys per block
  std::size_t count;       // blocks
  bool parallel;

  FinderBlocks(std::size_t keys, const FinderSchedule& schedule)
      : n(keys),
        block_keys(std::max<std::size_t>(schedule.block_keys, 1)),
        count((keys + block_keys - 1) / block_keys),
        parallel(schedule.parallel) {}
  std::size_t begin(std::size_t b) const noexcept { return b * block_keys; }
  std::size_t end(std::size_t b) const noexcept { return std::min(n, (b + 1) * block_keys); }
  template <class Body>
  void run(const Body& body) const {
    run_blocks(count, parallel, body);
  }
};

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

// Splits each stored key and numbers its parts in a table of its block's own
// (few distinct names, so the block's list of new names is short). A
// malformed key gets kNoName first (no name is ever numbered kNoName) and
// nothing else written.
template <std::size_t N>
std::vector<FinderBlock> number_in_blocks(const StoredKeys& keys, const FinderBlocks& blocks,
                                          UninitializedVector<std::array<std::uint32_t, N>>& ids) {
  std::vector<FinderBlock> block(blocks.count);
  blocks.run([&](std::size_t b) {
    FinderBlock& out = block[b];
    NameIds local;
    // Consecutive keys often share their three names (one gene triple in
    // several samples): their numbers are kept for the next key.
    std::array<std::string_view, N> prev{};
    std::array<std::uint32_t, N> last{};
    bool have_prev = false;
    for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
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
  return block;
}

// Gives the blocks' new names their numbers in `names`, block after block,
// which is the order of first sight of one walk of the keys. Returns the
// position of the first malformed key, or npos.
std::size_t number_in_shared(std::vector<FinderBlock>& block, NameIds& names) {
  std::size_t first_malformed = npos;
  for (FinderBlock& b : block) {
    b.shared.reserve(b.new_names.size());
    for (const std::string_view name : b.new_names) b.shared.push_back(names.intern(name));
    if (first_malformed == npos) first_malformed = b.first_malformed;
  }
  return first_malformed;
}

// Turns each key's block numbers into shared ones, and lists the keys before
// `reachable` shard after shard, each shard's in map order, with their
// sorted names, so that a shard reads its keys in one sweep.
template <std::size_t N>
std::vector<std::size_t> list_by_shard(const FinderBlocks& blocks, const std::vector<FinderBlock>& block,
                                       std::size_t reachable, UninitializedVector<std::array<std::uint32_t, N>>& ids,
                                       UninitializedVector<SortedKey<N>>& order) {
  constexpr std::size_t kShards = ShardedIdTupleTable<N>::kShards;
  UninitializedVector<std::uint8_t> shard_of(reachable);
  std::vector<std::size_t> place(blocks.count * kShards, 0);  // per block and shard: its keys, then where they go
  blocks.run([&](std::size_t b) {
    const std::vector<std::uint32_t>& shared = block[b].shared;
    std::size_t* count = &place[b * kShards];
    for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
      if (ids[i][0] == kNoName) continue;
      for (std::uint32_t& id : ids[i]) id = shared[id];
      if (i < reachable) {
        const std::size_t s = ShardedIdTupleTable<N>::shard_of(sorted_names(ids[i]));
        shard_of[i] = static_cast<std::uint8_t>(s);
        ++count[s];
      }
    }
  });
  std::vector<std::size_t> shard_begin(kShards + 1);
  std::size_t listed = 0;
  for (std::size_t s = 0; s < kShards; ++s) {
    shard_begin[s] = listed;
    for (std::size_t b = 0; b < blocks.count; ++b) listed += std::exchange(place[b * kShards + s], listed);
  }
  shard_begin[kShards] = listed;
  order.resize(reachable);
  blocks.run([&](std::size_t b) {
    std::size_t* next = &place[b * kShards];
    for (std::size_t i = blocks.begin(b); i < std::min(blocks.end(b), reachable); ++i)
      order[next[shard_of[i]]++] = {sorted_names(ids[i]), static_cast<std::uint32_t>(i)};
  });
  return shard_begin;
}

// Fills every shard of first_ from its listed keys, keeping the first of
// equal sorted names, as one walk inserting in map order would. True when
// some key was dropped as such a repeat.
template <std::size_t N>
bool fill_first(ShardedIdTupleTable<N>& first, const FinderBlocks& blocks, const std::vector<std::size_t>& shard_begin,
                const UninitializedVector<SortedKey<N>>& order) {
  constexpr std::size_t kShards = ShardedIdTupleTable<N>::kShards;
  std::array<std::size_t, kShards> dropped{};
  run_blocks(kShards, blocks.parallel, [&](std::size_t s) {
    IdTupleTable<N>& table = first.shard(s);
    table.reserve(shard_begin[s + 1] - shard_begin[s]);
    for (std::size_t k = shard_begin[s]; k < shard_begin[s + 1]; ++k) table.append(order[k].ids, order[k].position);
    dropped[s] = table.place_appended();
  });
  return std::any_of(dropped.begin(), dropped.end(), [](std::size_t d) { return d != 0; });
}

// Fills exact_ with every well-formed key that first_ does not hold (a
// repeat of sorted names, or a key past the first malformed one), in map
// order: such a key can still be an exact hit.
template <std::size_t N>
void fill_exact(IdTupleTable<N>& exact, const ShardedIdTupleTable<N>& first, const FinderBlocks& blocks,
                std::vector<FinderBlock>& block, std::size_t reachable,
                const UninitializedVector<std::array<std::uint32_t, N>>& ids) {
  blocks.run([&](std::size_t b) {
    for (std::size_t i = blocks.begin(b); i < blocks.end(b); ++i) {
      if (ids[i][0] == kNoName) continue;
      if (i >= reachable || first.find(sorted_names(ids[i])) != i) block[b].exact.push_back(static_cast<std::uint32_t>(i));
    }
  });
  for (const FinderBlock& b : block) {
    for (const std::uint32_t i : b.exact) exact.append(ids[i], i);
  }
  exact.place_appended();
}

}  // namespace

// Numbers the keys' names in blocks, then block after block in `names`; only
// keys before the first malformed one can be reached by the visit, and they
// go to first_; exact_ takes the other well-formed keys.
template <std::size_t N>
void KeyFinder<N>::build_from(const StoredKeys& keys, NameIds& names, const FinderSchedule& schedule,
                              UninitializedVector<Ids>* forms) {
  const FinderBlocks blocks(keys.size, schedule);
  empty_map_ = keys.size == 0;
  UninitializedVector<Ids> ids(keys.size);  // per key its numbers: the block's, then the shared ones
  std::vector<FinderBlock> block = number_in_blocks<N>(keys, blocks, ids);
  const std::size_t first_malformed = number_in_shared(block, names);
  has_malformed_ = first_malformed != npos;
  const std::size_t reachable = std::min(keys.size, first_malformed);
  bool repeats = false;
  {
    UninitializedVector<SortedKey<N>> order;
    const std::vector<std::size_t> shard_begin = list_by_shard(blocks, block, reachable, ids, order);
    repeats = fill_first(first_, blocks, shard_begin, order);
  }
  if (repeats || reachable < keys.size) fill_exact(exact_, first_, blocks, block, reachable, ids);
  if (forms != nullptr) *forms = std::move(ids);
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
