// The grouping of listed entries: stable, and the same lists whether the
// blocks are counted in one piece or cut into chunks on the worker pool.
#include "grouped_lists.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace velkora::testing {
namespace {

TEST(GroupByKey, StableListsForEveryShapeOfInput) {
  struct Case {
    const char* name;
    std::size_t blocks;
    std::size_t per_block;  // up to this many entries per block
    std::size_t nkeys;
  };
  const Case cases[] = {
      {"empty", 0, 0, 3},
      {"one small block", 1, 40, 5},
      {"few lists, many chunks", 6000, 120, 40},
      {"many lists, few chunks", 3000, 100, 200000},
      {"more lists than entries", 50, 10, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    std::vector<std::vector<KeyedEntry>> blocks(c.blocks);
    std::vector<std::vector<std::uint32_t>> expected(c.nkeys);
    std::uint32_t value = 0;
    for (auto& b : blocks) {
      const std::size_t n = c.per_block == 0 ? 0 : rng() % (c.per_block + 1);
      for (std::size_t i = 0; i < n; ++i) {
        // Skewed keys: a few lists hold most entries.
        const auto key = static_cast<std::uint32_t>((rng() % 4 == 0 ? rng() : rng() % 7) % c.nkeys);
        b.push_back({key, value});
        expected[key].push_back(value++);
      }
    }
    const Grouped g = group_by_key(std::move(blocks), c.nkeys);
    ASSERT_EQ(g.offsets.size(), c.nkeys + 1);
    EXPECT_EQ(g.values.size(), value);
    for (std::size_t k = 0; k < c.nkeys; ++k) {
      const auto list = g.list(k);
      ASSERT_EQ(std::vector<std::uint32_t>(list.begin(), list.end()), expected[k]) << "list " << k;
    }
  }
}

}  // namespace
}  // namespace velkora::testing
