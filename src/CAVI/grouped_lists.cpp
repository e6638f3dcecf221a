// The stable counting sort that groups listed entries into lists, cut into
// chunks of blocks that count and place their entries on the worker pool.
#include "grouped_lists.hpp"

#include <algorithm>
#include <utility>

#include "worker_pool.hpp"

namespace velkora {

namespace {

// Chunks of blocks counted and placed side by side: at most this many, and
// few enough that their counters (one per list per chunk) stay below about
// half the entries. A cut of any size gives the same lists; this one
// depends on the sizes alone.
constexpr std::size_t kMaxChunks = 64;
constexpr std::size_t kMinChunkEntries = std::size_t{1} << 16;

std::size_t chunk_count(std::size_t blocks, std::size_t total, std::size_t nkeys) {
  std::size_t chunks = std::min({kMaxChunks, blocks, total / kMinChunkEntries});
  while (chunks > 1 && chunks * nkeys > total / 2) chunks /= 2;
  return std::max<std::size_t>(chunks, 1);
}

}  // namespace

Grouped group_by_key(std::vector<std::vector<KeyedEntry>>&& blocks, std::size_t nkeys) {
  Grouped g;
  g.offsets.assign(nkeys + 1, 0);
  std::size_t total = 0;
  for (const auto& b : blocks) total += b.size();
  const std::size_t chunks = chunk_count(blocks.size(), total, nkeys);
  const auto first_block = [&](std::size_t c) { return blocks.size() * c / chunks; };
  // Each chunk counts its entries per list; the lists' offsets follow, then
  // where each chunk's entries of each list start, chunk after chunk.
  std::vector<std::vector<std::uint64_t>> place(chunks);
  const auto count_chunk = [&](std::size_t c) {
    place[c].assign(nkeys, 0);
    for (std::size_t b = first_block(c); b < first_block(c + 1); ++b) {
      for (const KeyedEntry& p : blocks[b]) ++place[c][p.key];
    }
  };
  const auto place_chunk = [&](std::size_t c) {
    std::vector<std::uint64_t>& fill = place[c];
    for (std::size_t b = first_block(c); b < first_block(c + 1); ++b) {
      for (const KeyedEntry& p : blocks[b]) g.values[fill[p.key]++] = p.value;
      std::vector<KeyedEntry>().swap(blocks[b]);
    }
  };
  g.values.resize(total);
  if (chunks == 1) {
    count_chunk(0);
  } else {
    for_each_index(chunks, count_chunk);
  }
  for (std::size_t k = 0; k < nkeys; ++k) {
    std::uint64_t at = g.offsets[k];
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::uint64_t n = place[c][k];
      place[c][k] = at;
      at += n;
    }
    g.offsets[k + 1] = at;
  }
  if (chunks == 1) {
    place_chunk(0);
  } else {
    for_each_index(chunks, place_chunk);
  }
  return g;
}

Grouped group_by_key(std::vector<KeyedEntry>&& pairs, std::size_t nkeys) {
  std::vector<std::vector<KeyedEntry>> blocks;
  blocks.push_back(std::move(pairs));
  return group_by_key(std::move(blocks), nkeys);
}

}  // namespace velkora
