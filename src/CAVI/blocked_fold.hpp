// The sums of a family's long lists over a per-record table, block by block
// of records, so that a step reads the table from memory about once rather
// than once per listed entry, however large the screen.
//
// A key's list is cut into pieces as deterministic_reduce cuts it
// (recursive halving down to kPieceSize entries, worker_pool.hpp). The
// collectors list the data keys in their order, so a piece's records ascend,
// at least up to where two such lists meet inside it (the lists of a gene's
// guides, in its y list). The records are split into blocks of
// kFoldBlockRecords, and for each block in turn every piece whose ascending
// head lists a record of the block adds that record's terms to its running
// sums, in list order, and keeps its place: the block's part of the table
// (512 KiB of pairs) stays in the cache while the dozen or so pieces that
// read each of its lines go through it. Once every block is done, a piece's
// entries after its head are added from the table in list order, and the
// pieces are joined in the order of the cut. Each piece thus adds the same
// terms in the same order as when it is folded in one go: every key's sums
// are bitwise those of its own fold, at every thread count.
//
// Only lists of at least kBlockedListLength entries are folded by blocks
// (the x and y families' lists): their pieces are few and long. The short
// lists of the r and s keys would cost a piece's state per key; they are
// folded one by one.
//
// Cost: the plan (BlockedLists), once per index and family: 40 B per piece
// and 4 B per piece and block it reaches (about 1 MB for 600 guide keys at
// 5M records); per step, one section of the pool with one hand-off per block
// and 40 B of running state per piece.
// Thread-safety: plans are built and folds started on the calling thread;
// the pool threads write disjoint pieces' state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lookup.hpp"
#include "term_sums.hpp"
#include "worker_pool.hpp"

namespace velkora {

struct SharedLists;  // shared_lists.hpp

// Records per block: 512 KiB of 16-byte pairs.
inline constexpr std::size_t kFoldBlockRecords = 32768;
// The shortest list folded by blocks.
inline constexpr std::size_t kBlockedListLength = 2 * kPieceSize;
// Entries a piece's fold prefetches ahead.
inline constexpr std::size_t kBlockedAhead = 32;

// One piece of the cut of a blocked list: entries [begin, end) of the
// family's entries, of the list that starts at `list_begin`; its records
// ascend over [begin, head).
struct BlockedPiece {
  std::uint64_t begin;
  std::uint64_t head;
  std::uint64_t end;
  std::uint64_t list_begin;
};

// Which keys of a family are folded by blocks, the pieces of their cuts, and
// which pieces' heads list a record of each block. Depends on the index
// alone.
struct BlockedLists {
  bool valid = false;
  std::uint64_t lookup_generation = 0;
  std::size_t keys = 0;
  std::size_t records = 0;
  // The distinct keys (of SharedLists) folded by blocks, in key order, and
  // pieces[first_piece[k] .. first_piece[k + 1]] their pieces, in the order
  // of the cut; the other distinct keys (empty when no key is folded by
  // blocks).
  std::vector<std::uint32_t> blocked_keys;
  std::vector<std::uint32_t> first_piece;
  std::vector<std::uint32_t> other_keys;
  std::vector<BlockedPiece> pieces;
  // block_pieces[block_first[b] .. block_first[b + 1]]: the pieces whose
  // heads list a record of block b; with_tails: the pieces with entries
  // after their heads.
  std::vector<std::uint32_t> block_first;
  std::vector<std::uint32_t> block_pieces;
  std::vector<std::uint32_t> with_tails;

  bool any() const noexcept { return !blocked_keys.empty(); }
};

// Fills `plan` for `family` (its distinct lists as `shared` gives them) over
// an index of `records` records, unless it already holds the plan of that
// index generation. Calling thread.
void plan_blocked_lists(BlockedLists& plan, const FamilyMap& family, const SharedLists& shared,
                        std::size_t records, std::uint64_t lookup_generation);

// The sums of every key of plan.blocked_keys, into sums[key], from `table`
// by record number: add(acc, j, record, table[record]) adds the entry at
// list position j, as the piece fold of the key's own list adds it.
// Calling thread; `add` runs on the pool threads and must not throw.
template <class Entry, class Add>
void fold_blocked(const BlockedLists& plan, const FamilyMap& family, const Entry* table, const Add& add,
                  TermSums* sums) {
  std::vector<TermSums> acc(plan.pieces.size());
  std::vector<std::uint64_t> cursor(plan.pieces.size());
  for (std::size_t p = 0; p < plan.pieces.size(); ++p) cursor[p] = plan.pieces[p].begin;
  const std::uint32_t* entries = family.entries.data();
  const auto add_run = [&](std::size_t p, std::uint64_t end, std::uint64_t below) {
    const BlockedPiece& piece = plan.pieces[p];
    std::uint64_t pos = cursor[p];
    TermSums s = acc[p];
    for (; pos < end && entries[pos] < below; ++pos) {
      if (pos + kBlockedAhead < end) __builtin_prefetch(table + entries[pos + kBlockedAhead]);
      add(s, static_cast<std::size_t>(pos - piece.list_begin), entries[pos], table[entries[pos]]);
    }
    acc[p] = s;
    cursor[p] = pos;
  };
  run_section([&] {
    const std::size_t blocks = plan.block_first.size() - 1;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::uint32_t* active = plan.block_pieces.data() + plan.block_first[b];
      const std::uint64_t below = (b + 1) * kFoldBlockRecords;
      for_each_index_in_section(plan.block_first[b + 1] - plan.block_first[b], [&](std::size_t a) {
        add_run(active[a], plan.pieces[active[a]].head, below);
      });
    }
    for_each_index_in_section(plan.with_tails.size(), [&](std::size_t t) {
      add_run(plan.with_tails[t], plan.pieces[plan.with_tails[t]].end, ~std::uint64_t{0});
    });
  });
  for (std::size_t k = 0; k < plan.blocked_keys.size(); ++k) {
    const TermSums* next = acc.data() + plan.first_piece[k];
    const std::size_t key = plan.blocked_keys[k];
    sums[key] = join_cut(std::size_t{0}, static_cast<std::size_t>(family.lists[key].size), next, join_term_sums);
  }
}

}  // namespace velkora
