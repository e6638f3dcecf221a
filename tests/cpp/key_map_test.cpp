// KeyMap: insertion order, look-up, duplicates and stable key storage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_map.hpp"

namespace velkora {
namespace {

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
    ASSERT_EQ(m.position(keys[j]), static_cast<std::size_t>(j));
    ASSERT_EQ(m.find(keys[j])->value, j);
  }
  EXPECT_EQ(m.find("k5000"), nullptr);
  EXPECT_EQ(m.position("missing"), KeyMap<int>::npos);
}

TEST(KeyMap, DuplicateInsertKeepsTheFirstValue) {
  KeyMap<int> m;
  EXPECT_TRUE(m.insert("a", 1));
  EXPECT_FALSE(m.insert("a", 2));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.find("a")->value, 1);
}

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

}  // namespace
}  // namespace velkora
