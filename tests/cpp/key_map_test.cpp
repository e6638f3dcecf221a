// KeyMap: insertion order, look-up, duplicates and stable key storage, by
// insertion and by appending then indexing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_map.hpp"

namespace velkora {
namespace {

// 7919 shares no factor with 5000, so the keys are k0..k4999, each once, in scrambled order.
TEST(KeyMap, IteratesInInsertionOrderAndFindsEveryKey) {
  KeyMap<int> m;
  std::vector<std::string> keys;
  for (int i = 0; i < 5000; ++i) keys.push_back("k" + std::to_string((i * 7919) % 5000));
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(m.insert(keys[i], i));
  ASSERT_EQ(m.size(), 5000u);
  int i = 0;
  for (const auto& e : m) {
    EXPECT_EQ(e.key, keys[i]);
    EXPECT_EQ(e.value, i);
    ++i;
  }
  for (int j = 0; j < 5000; ++j) {
    // position reports the insertion index, matching the order of iteration.
    ASSERT_EQ(m.position(keys[j]), static_cast<std::size_t>(j));
    ASSERT_EQ(m.find(keys[j])->value, j);
  }
  // No residue reaches 5000, so this key was never inserted.
  EXPECT_EQ(m.find("k5000"), nullptr);
  EXPECT_EQ(m.position("missing"), KeyMap<int>::npos);
}

TEST(KeyMap, DuplicateInsertKeepsTheFirstValue) {
  KeyMap<int> m;
  EXPECT_TRUE(m.insert("a", 1));
  // A duplicate insert returns false and leaves the map unchanged.
  EXPECT_FALSE(m.insert("a", 2));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find("a")->value, 1);
}

// Keys match by exact length and bytes: an embedded NUL keeps "a\0b" apart from "a", and case
// matters.
TEST(KeyMap, EmptyKeysAndBytesCompareExactly) {
  KeyMap<int> m;
  m.insert("", 0);
  m.insert(std::string("a\0b", 3), 1);
  m.insert("A", 2);
  EXPECT_EQ(m.find("")->value, 0);
  EXPECT_EQ(m.find(std::string_view("a\0b", 3))->value, 1);
  EXPECT_EQ(m.find("a"), nullptr);
  EXPECT_EQ(m.find("A")->value, 2);
  KeyMap<int> empty;
  EXPECT_EQ(empty.find(""), nullptr);
}

// Both the 5-byte and the 100-byte key keep their addresses across the move, so views stay valid.
TEST(KeyMap, ViewsOfKeysSurviveAMove) {
  KeyMap<int> m;
  m.insert("short", 1);
  m.insert(std::string(100, 'x'), 2);
  const std::string_view a = m.entry(0).key;
  const std::string_view b = m.entry(1).key;
  KeyMap<int> moved = std::move(m);
  EXPECT_EQ(a.data(), moved.entry(0).key.data());
  EXPECT_EQ(b.data(), moved.entry(1).key.data());
}

TEST(KeyMap, AppendedEntriesAreFoundOnceIndexedAndLaterCopiesDropped) {
  // Keys of growing length, so that the arena outgrows the first estimate
  // and moves several times while entries already view it.
  KeyMap<int> m;
  // The tiny reserve forces the key storage to grow while earlier entries already view it.
  m.reserve(3);
  std::vector<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.push_back(std::string(static_cast<std::size_t>(i % 97), 'k') + std::to_string(i));
  for (int i = 0; i < 3000; ++i) {
    m.append(keys[static_cast<std::size_t>(i)], i);
    // Copies of keys[5] appended at i = 10, 1010 and 2010; indexing drops all three.
    if (i % 1000 == 10) m.append(keys[5], -i);  // a later copy of an earlier key
    if (i == 20) m.append("", -1);
    if (i == 30) m.append("", -2);
  }
  EXPECT_EQ(m.find(keys[0]), nullptr);  // not indexed yet
  m.index_appended();
  // 3000 keys plus the one empty key survive; the second empty key is dropped as a duplicate.
  ASSERT_EQ(m.size(), 3001u);
  std::size_t at = 0;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(m.entry(at).key, keys[static_cast<std::size_t>(i)]);
    ASSERT_EQ(m.position(keys[static_cast<std::size_t>(i)]), at);
    EXPECT_EQ(m.entry(at++).value, i);
    if (i == 20) {
      // The kept empty key sits right after keys[20], in append order.
      EXPECT_EQ(m.entry(at++).value, -1);
    }
  }
  EXPECT_EQ(m.find(keys[5])->value, 5);
  EXPECT_EQ(m.find("")->value, -1);
  // Inserting after indexing sees the appended keys.
  EXPECT_FALSE(m.insert(keys[7], 0));
  EXPECT_TRUE(m.insert("new", 1));
  // The new key takes the next position after the 3001 indexed entries.
  EXPECT_EQ(m.position("new"), 3001u);
}

TEST(KeyMap, CopiesAndMovesOwnTheirKeys) {
  KeyMap<std::string> source;
  source.append("guide", "gene");
  source.append(std::string(40, 'g'), "long");
  source.index_appended();
  // The copy and the assigned map must own separate key storage, so destroying the source cannot
  // affect them.
  KeyMap<std::string> copy = source;
  KeyMap<std::string> assigned;
  assigned.insert("old", "gone");
  assigned = copy;
  {
    KeyMap<std::string> gone = std::move(source);  // the source's arena is freed here
  }
  for (const KeyMap<std::string>* m : {&copy, &assigned}) {
    ASSERT_EQ(m->size(), 2u);
    const std::string& gene = m->find("guide")->value;
    EXPECT_EQ(gene, "gene");
    const std::string key = m->entry(1).key;
    EXPECT_EQ(key, std::string(40, 'g'));
    // Assignment replaced the earlier contents entirely.
    EXPECT_EQ(m->find("old"), nullptr);
  }
  EXPECT_NE(copy.entry(0).key.data(), assigned.entry(0).key.data());
  EXPECT_TRUE(source.empty());
  source.insert("again", "fresh");  // a moved-from map is empty and usable
  EXPECT_EQ(source.find("again")->value, "fresh");
}

}  // namespace
}  // namespace velkora
