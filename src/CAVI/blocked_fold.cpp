// The plan of a blocked fold: which lists, the pieces of their cuts, which
// pieces reach each block. It costs one pass over the family's distinct
// lists, once per index.
#include "blocked_fold.hpp"

#include "shared_lists.hpp"

namespace velkora {

void plan_blocked_lists(BlockedLists& plan, const FamilyMap& family, const SharedLists& shared,
                        std::size_t records, std::uint64_t lookup_generation) {
  if (plan.valid && plan.lookup_generation == lookup_generation && plan.keys == family.size() &&
      plan.records == records)
    return;
  plan = BlockedLists{};
  plan.lookup_generation = lookup_generation;
  plan.keys = family.size();
  plan.records = records;
  const std::uint32_t* entries = family.entries.data();
  std::vector<std::size_t> bounds;
  for (std::size_t d = 0; d < shared.distinct_count(); ++d) {
    const std::size_t i = shared.distinct_key(d);
    const RecordList& list = family.lists[i];
    if (list.size < kBlockedListLength) {
      plan.other_keys.push_back(static_cast<std::uint32_t>(i));
      continue;
    }
    plan.blocked_keys.push_back(static_cast<std::uint32_t>(i));
    plan.first_piece.push_back(static_cast<std::uint32_t>(plan.pieces.size()));
    cut_bounds(static_cast<std::size_t>(list.size), bounds);
    for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
      const std::uint64_t begin = list.begin + bounds[k], end = list.begin + bounds[k + 1];
      std::uint64_t head = begin + 1;
      while (head < end && entries[head] >= entries[head - 1]) ++head;
      if (head < end) plan.with_tails.push_back(static_cast<std::uint32_t>(plan.pieces.size()));
      plan.pieces.push_back({begin, head, end, list.begin});
    }
  }
  plan.first_piece.push_back(static_cast<std::uint32_t>(plan.pieces.size()));
  if (plan.blocked_keys.empty()) {
    // Nothing to fold by blocks: the caller folds every list one by one.
    std::vector<std::uint32_t>().swap(plan.other_keys);
    plan.valid = true;
    return;
  }
  // Each piece's head reaches the blocks from its first record's to its
  // last's.
  const std::size_t blocks = (records + kFoldBlockRecords - 1) / kFoldBlockRecords;
  const auto for_each_block = [&](const BlockedPiece& piece, const auto& each) {
    for (std::size_t b = entries[piece.begin] / kFoldBlockRecords; b <= entries[piece.head - 1] / kFoldBlockRecords;
         ++b)
      each(b);
  };
  plan.block_first.assign(blocks + 1, 0);
  for (const BlockedPiece& piece : plan.pieces)
    for_each_block(piece, [&](std::size_t b) { ++plan.block_first[b + 1]; });
  for (std::size_t b = 0; b < blocks; ++b) plan.block_first[b + 1] += plan.block_first[b];
  plan.block_pieces.resize(plan.block_first[blocks]);
  std::vector<std::uint32_t> fill(plan.block_first.begin(), plan.block_first.end() - 1);
  for (std::size_t p = 0; p < plan.pieces.size(); ++p)
    for_each_block(plan.pieces[p],
                   [&](std::size_t b) { plan.block_pieces[fill[b]++] = static_cast<std::uint32_t>(p); });
  plan.valid = true;
}

}  // namespace velkora
