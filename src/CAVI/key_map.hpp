// KeyMap: the engine's map from key text to value.
//
// Iteration visits entries in insertion order, which is the caller's dict
// order, so every walk over a map is the same within a call and from run to
// run. Look-up is one hash probe on average (a TaggedTable of the entries).
// Keys are owned strings; views of them (and of their entries) stay valid
// while the map is not modified, and moving the map keeps them valid too.
// The model state never modifies a map after construction.
//
// Thread-safety: const members may be called from many threads at once;
// insertions need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "hash_mix.hpp"
#include "tagged_table.hpp"

namespace velkora {

template <class V>
class KeyMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  KeyMap() = default;
  explicit KeyMap(std::size_t expected) { reserve(expected); }

  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }

  // Entries in insertion order.
  const Entry& entry(std::size_t i) const noexcept { return table_.item(i); }
  auto begin() const noexcept { return table_.begin(); }
  auto end() const noexcept { return table_.end(); }

  void reserve(std::size_t expected) { table_.reserve(expected); }

  // Inserts key -> value unless the key is present. Returns false, leaving
  // the stored value as it was, when it is.
  bool insert(std::string key, V value) {
    const std::string_view k = key;
    return table_.insert(k, [&] { return Entry{std::move(key), std::move(value)}; }).second;
  }

  // Position of the key in insertion order, or npos.
  std::size_t position(std::string_view key) const noexcept { return table_.position(key); }
  const Entry* find(std::string_view key) const noexcept {
    const std::size_t i = position(key);
    return i == npos ? nullptr : &table_.item(i);
  }
  bool contains(std::string_view key) const noexcept { return position(key) != npos; }

 private:
  struct Traits {
    using Key = std::string_view;
    static Key key_of(const Entry& e) noexcept { return e.key; }
    static std::uint64_t hash(Key key) noexcept { return mix_hash(std::hash<std::string_view>{}(key)); }
    static constexpr std::size_t kMinSlots = 8;
    static constexpr std::size_t kLoadNum = 2, kLoadDen = 3;
    static constexpr const char* kFullMessage = "KeyMap: too many entries";
  };
  TaggedTable<Entry, Traits> table_;
};

}  // namespace velkora
