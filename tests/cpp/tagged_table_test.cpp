// TaggedTable: keys whose hashes collide completely (same slot, same tag)
// are still told apart by their keys, positions survive growth, and items
// appended then placed in one pass lose only their later copies.
// NumberedTable keeps the first number given to a key, whichever way it came.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "tagged_table.hpp"

namespace velkora {
namespace {

// Each item carries its key and a value text; the value shows which producer's item the table kept
// for a key.
struct Item {
  std::uint32_t key;
  std::string value;
};

// hash ignores its key and returns one constant, so every key collides with every other and the
// table can tell keys apart only through key_of.
struct CollidingTraits {
  using Key = std::uint32_t;
  static Key key_of(const Item& i) noexcept { return i.key; }
  static std::uint64_t hash(Key) noexcept { return 0x1234567800000005ULL; }
  static constexpr std::size_t kMinSlots = 4;
  static constexpr std::size_t kLoadNum = 1, kLoadDen = 2;
  static constexpr const char* kFullMessage = "full";
};

TEST(TaggedTable, CollidingKeysKeepTheirOwnItemsThroughGrowth) {
  TaggedTable<Item, CollidingTraits> t;
  EXPECT_EQ(t.position(7), t.npos);
  for (std::uint32_t k = 0; k < 100; ++k) {
    // Key k*3 is the (k+1)th key, so its position is k: 0 gets 0, 3 gets 1, 297 gets 99.
    const auto [i, added] = t.insert(k * 3, [&] { return Item{k * 3, std::to_string(k)}; });
    ASSERT_TRUE(added);
    ASSERT_EQ(i, k);
  }
  // Key 30 went in at k = 10. A second insert reports position 10 with added false, and item 10
  // still holds "10" below, not "not stored".
  const auto [again, added] = t.insert(30, [] { return Item{30, "not stored"}; });
  EXPECT_FALSE(added);
  EXPECT_EQ(again, 10u);
  ASSERT_EQ(t.size(), 100u);
  for (std::uint32_t k = 0; k < 100; ++k) {
    ASSERT_EQ(t.position(k * 3), k);
    EXPECT_EQ(t.item(k).value, std::to_string(k));
    // The keys k*3+1 were never inserted but share every key's hash, so each must still give npos.
    EXPECT_EQ(t.position(k * 3 + 1), t.npos);
  }
}

TEST(TaggedTable, PlacingAppendedItemsRemovesLaterCopiesAndKeepsOrder) {
  TaggedTable<Item, CollidingTraits> t;
  t.insert(4, [] { return Item{4, "inserted"}; });
  for (const std::uint32_t k : {1u, 2u, 4u, 1u, 3u, 2u}) t.append(Item{k, "appended " + std::to_string(k)});
  // Appended items cannot be found until place_appended runs.
  EXPECT_EQ(t.position(1), t.npos);
  // Of the six appended keys, 4 is already present and the second 1 and second 2 repeat earlier
  // ones, so 3 are dropped and 1 + 6 - 3 = 4 remain.
  EXPECT_EQ(t.place_appended(), 3u);
  ASSERT_EQ(t.size(), 4u);
  const std::uint32_t order[] = {4, 1, 2, 3};
  for (std::uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(t.item(i).key, order[i]);
    EXPECT_EQ(t.position(order[i]), i);
  }
  // The earlier inserted copy of key 4 wins over the appended one.
  EXPECT_EQ(t.item(0).value, "inserted");
  // Nothing is pending any more, so a second call drops nothing.
  EXPECT_EQ(t.place_appended(), 0u);
}

struct CollidingKeying {
  static std::uint64_t hash(std::uint32_t) noexcept { return 0x1234567800000005ULL; }
  static constexpr const char* kFullMessage = "full";
};

TEST(NumberedTable, TheFirstNumberOfAKeyStays) {
  NumberedTable<std::uint32_t, CollidingKeying> t;
  EXPECT_EQ(t.find(3), t.kNone);
  EXPECT_EQ(t.insert(3, 30), (std::pair<std::uint32_t, bool>{30, true}));
  // Key 3 keeps 30; the offered 31 is ignored.
  EXPECT_EQ(t.insert(3, 31), (std::pair<std::uint32_t, bool>{30, false}));
  for (const std::uint32_t k : {5u, 3u, 5u, 7u}) t.append(k, k * 10 + 1);
  EXPECT_EQ(t.find(5), t.kNone);
  // The appended 3 (already numbered 30) and the second 5 are dropped, which gives 2.
  EXPECT_EQ(t.place_appended(), 2u);
  EXPECT_EQ(t.find(3), 30u);
  EXPECT_EQ(t.find(5), 51u);
  EXPECT_EQ(t.find(7), 71u);
  ASSERT_EQ(t.size(), 3u);
  // The positions follow first sight: 3, then 5, then 7.
  EXPECT_EQ(t.key(1), 5u);
}

}  // namespace
}  // namespace velkora
