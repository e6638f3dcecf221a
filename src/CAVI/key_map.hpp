// KeyMap: the engine's map from key text to value.
//
// Iteration visits entries in insertion order, which is the caller's dict
// order, so every walk over a map is the same within a call and from run to
// run. Look-up is one hash probe on average (a TaggedTable of the entries).
//
// Storage: the key bytes of all entries lie end to end in one buffer (the
// arena) owned by the map, and each entry's key is a view into it. A map of
// N keys therefore takes three allocations (arena, entries, slots) instead
// of one per key, and releasing it costs three frees when the values own
// nothing. Views of keys (and of entries) stay valid while the map is not
// modified, and moving the map keeps them valid too. The model state never
// modifies a map after construction.
//
// Two ways to fill a map: insert() looks each key up as it goes; append()
// only copies, and index_appended() then builds the look-up table in one
// pass (the faster road for large maps filled from a dict).
//
// Thread-safety: const members may be called from many threads at once;
// filling needs exclusive access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "hash_mix.hpp"
#include "tagged_table.hpp"

namespace velkora {

// The key of an entry: a view of the map's own bytes, which also turns into
// an owned std::string wherever one is wanted.
struct KeyText : std::string_view {
  KeyText() = default;
  KeyText(std::string_view text) noexcept : std::string_view(text) {}
  operator std::string() const { return std::string(data(), size()); }
};

template <class V>
class KeyMap {
 public:
  struct Entry {
    KeyText key;
    V value;
  };
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  KeyMap() = default;
  explicit KeyMap(std::size_t expected) { reserve(expected); }
  KeyMap(KeyMap&& other) noexcept
      : table_(std::move(other.table_)),
        arena_(std::move(other.arena_)),
        used_(std::exchange(other.used_, 0)),
        capacity_(std::exchange(other.capacity_, 0)),
        expected_(std::exchange(other.expected_, 0)) {}
  KeyMap& operator=(KeyMap&& other) noexcept {
    KeyMap moved(std::move(other));
    swap(moved);
    return *this;
  }
  // A copy has an arena of its own, just large enough, and its entries view
  // that.
  KeyMap(const KeyMap& other)
      : table_(other.table_), used_(other.used_), capacity_(other.used_), expected_(other.expected_) {
    if (used_ == 0) return;
    arena_ = std::make_unique_for_overwrite<char[]>(used_);
    std::memcpy(arena_.get(), other.arena_.get(), used_);
    retarget(other.arena_.get(), arena_.get());
  }
  KeyMap& operator=(const KeyMap& other) {
    if (this != &other) {
      KeyMap copy(other);
      swap(copy);
    }
    return *this;
  }

  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }

  // Entries in insertion order.
  const Entry& entry(std::size_t i) const noexcept { return table_.item(i); }
  auto begin() const noexcept { return table_.begin(); }
  auto end() const noexcept { return table_.end(); }

  // Room for `expected` entries without growing the slots again; the arena
  // is sized from the first keys' lengths.
  void reserve(std::size_t expected) {
    table_.reserve(expected);
    expected_ = std::max(expected_, expected);
  }

  // Inserts key -> value unless the key is present. Returns false, leaving
  // the stored value as it was, when it is. Every appended entry must have
  // been indexed first.
  bool insert(std::string_view key, V value) {
    return table_.insert(key, [&] { return Entry{store(key), std::move(value)}; }).second;
  }

  // Adds key -> value at the end without looking the key up: it is not found
  // until index_appended() has run.
  void append(std::string_view key, V value) { table_.append(Entry{store(key), std::move(value)}); }

  // Makes the appended entries findable. Of entries with equal keys the
  // first stays and the later ones are dropped, as insert() would have done.
  // Then gives back arena room that the estimate left over.
  void index_appended() {
    table_.place_appended();
    if (capacity_ - used_ > used_ / 8 + kMinArena) relocate(used_, {});
  }

  // Position of the key in insertion order, or npos.
  std::size_t position(std::string_view key) const noexcept { return table_.position(key); }
  const Entry* find(std::string_view key) const noexcept {
    const std::size_t i = position(key);
    return i == npos ? nullptr : &table_.item(i);
  }

 private:
  struct Traits {
    using Key = std::string_view;
    static Key key_of(const Entry& e) noexcept { return e.key; }
    static std::uint64_t hash(Key key) noexcept { return mix_hash(std::hash<std::string_view>{}(key)); }
    static constexpr std::size_t kMinSlots = 8;
    static constexpr std::size_t kLoadNum = 2, kLoadDen = 3;
    static constexpr const char* kFullMessage = "KeyMap: too many entries";
  };
  static constexpr std::size_t kMinArena = 64;

  void swap(KeyMap& other) noexcept {
    std::swap(table_, other.table_);
    std::swap(arena_, other.arena_);
    std::swap(used_, other.used_);
    std::swap(capacity_, other.capacity_);
    std::swap(expected_, other.expected_);
  }

  // Copies the key's bytes to the end of the arena and returns the view of
  // the copy. An empty key is the empty view and takes no room.
  std::string_view store(std::string_view key) {
    if (key.empty()) return {};
    if (capacity_ - used_ < key.size()) {
      relocate(grown_capacity(key.size()), key);
    } else {
      std::memcpy(arena_.get() + used_, key.data(), key.size());
    }
    const std::string_view stored(arena_.get() + used_, key.size());
    used_ += key.size();
    return stored;
  }

  // Room for `extra` more bytes: the bytes so far, per entry, times the
  // entries expected (exact when keys have one width, as generated names
  // do), and at least half as much again as now.
  std::size_t grown_capacity(std::size_t extra) const noexcept {
    const std::size_t need = used_ + extra;
    std::size_t want = std::max({need, capacity_ + capacity_ / 2, kMinArena});
    const std::size_t count = size() + 1;
    std::size_t projected = 0;
    if (expected_ > count && !__builtin_mul_overflow(need, expected_, &projected))
      want = std::max(want, projected / count + 1);
    return want;
  }

  // Moves the arena to a new buffer of `capacity` bytes, followed there by
  // `extra` (which may view the old arena), and turns every entry's view to
  // the new place before the old buffer is freed.
  void relocate(std::size_t capacity, std::string_view extra) {
    auto bytes = std::make_unique_for_overwrite<char[]>(capacity);
    const char* const from = arena_.get();
    char* const to = bytes.get();
    if (used_ > 0) std::memcpy(to, from, used_);
    if (!extra.empty()) std::memcpy(to + used_, extra.data(), extra.size());
    retarget(from, to);
    arena_ = std::move(bytes);
    capacity_ = capacity;
  }

  // Turns every entry's view of the arena at `from` to the same bytes at `to`.
  void retarget(const char* from, const char* to) noexcept {
    table_.update_items([&](Entry& e) {
      if (!e.key.empty()) e.key = std::string_view(to + (e.key.data() - from), e.key.size());
    });
  }

  TaggedTable<Entry, Traits> table_;
  std::unique_ptr<char[]> arena_;
  std::size_t used_ = 0;      // bytes of keys stored
  std::size_t capacity_ = 0;  // bytes the arena holds
  std::size_t expected_ = 0;  // entries announced by reserve()
};

}  // namespace velkora
