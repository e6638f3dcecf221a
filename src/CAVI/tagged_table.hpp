// TaggedTable: the open-addressing hash table under KeyMap; and
// NumberedTable, the one shape of the engine's tables from a key to a 32-bit
// number (the names of stored keys, tuples of name numbers, small sets).
//
// Items are stored in insertion order in one vector; a power-of-two table of
// slots points into it. A slot holds (item number + 1) in its low 32 bits and
// the high 32 bits of the key's hash above them, 0 being an empty slot, so a
// probe reads a stored item only when the tags agree and a miss rarely reads
// one at all. Look-up and insertion are one probe sequence on average
// (linear probing, kept below the load the traits give); items are never
// moved, so their positions are stable.
//
// Many items can also be appended first and placed afterwards in one pass
// (append, then place_appended): appending touches only the end of the item
// vector, and the pass fetches the slots of several items ahead, so that the
// cache misses of a large table overlap instead of coming one after another.
//
// Thread-safety (both tables): const members may be called from many
// threads at once; insertions need exclusive access.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

namespace velkora {

// Traits say how an item is keyed:
//   using Key = ...;                        the look-up key, cheap to copy
//   static Key key_of(const Item&);         compared with == against a Key
//   static std::uint64_t hash(Key);         well mixed in all 64 bits
//   static constexpr std::size_t kMinSlots; a power of two
//   static constexpr std::size_t kLoadNum, kLoadDen;  most items per slot
//   static constexpr const char* kFullMessage;        when 2^32 - 2 are held
// and may give `static bool equal(const Key&, const Key&)`, used instead of ==.
template <class Item, class Traits>
class TaggedTable {
 public:
  using Key = typename Traits::Key;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  TaggedTable() = default;
  TaggedTable(const TaggedTable&) = default;
  TaggedTable& operator=(const TaggedTable&) = default;
  // A moved-from table is empty.
  TaggedTable(TaggedTable&& other) noexcept
      : items_(std::move(other.items_)),
        slots_(std::move(other.slots_)),
        placed_(std::exchange(other.placed_, 0)) {
    other.items_.clear();
    other.slots_.clear();
  }
  TaggedTable& operator=(TaggedTable&& other) noexcept {
    if (this == &other) return *this;
    items_ = std::move(other.items_);
    slots_ = std::move(other.slots_);
    placed_ = std::exchange(other.placed_, 0);
    other.items_.clear();
    other.slots_.clear();
    return *this;
  }

  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }

  // Items in insertion order; item(i) is at position i.
  const Item& item(std::size_t i) const noexcept { return items_[i]; }
  auto begin() const noexcept { return items_.begin(); }
  auto end() const noexcept { return items_.end(); }

  // Room for `expected` items without growing the slots again.
  void reserve(std::size_t expected) {
    items_.reserve(expected);
    std::size_t want = Traits::kMinSlots;
    while (want * Traits::kLoadNum < expected * Traits::kLoadDen) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  // Position of the item keyed `key`, or npos. Items appended but not yet
  // placed are not seen.
  std::size_t position(Key key) const noexcept {
    if (items_.empty()) return npos;
    return locate(key, Traits::hash(key));
  }

  // The same with the key's hash given (Traits::hash(key)), and a hint to
  // fetch the slot such a look-up starts at: a caller with several
  // independent look-ups fetches all their slots first, so that their cache
  // misses overlap.
  std::size_t position(Key key, std::uint64_t h) const noexcept {
    if (items_.empty()) return npos;
    return locate(key, h);
  }
  void prefetch(std::uint64_t h) const noexcept {
    if (!slots_.empty()) __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
  }

  // Position of the item keyed `key` and false; when there is none, appends
  // make() (an Item keyed `key`) and returns its position and true. `key` is
  // not read once make() has been called, so make() may move from what it
  // views. Every appended item must have been placed first.
  template <class Make>
  std::pair<std::size_t, bool> insert(Key key, Make&& make) {
    return insert(key, Traits::hash(key), std::forward<Make>(make));
  }
  // The same with the key's hash given (Traits::hash(key)).
  template <class Make>
  std::pair<std::size_t, bool> insert(Key key, std::uint64_t h, Make&& make) {
    if (const std::size_t i = locate(key, h); i != npos) return {i, false};
    if ((items_.size() + 1) * Traits::kLoadDen > slots_.size() * Traits::kLoadNum)
      rehash(slots_.empty() ? Traits::kMinSlots : slots_.size() * 2);
    if (items_.size() >= kMaxItems) throw std::length_error(Traits::kFullMessage);
    items_.push_back(make());
    const std::size_t i = items_.size() - 1;
    place(static_cast<std::uint32_t>(i), h);
    placed_ = items_.size();
    return {i, true};
  }

  // Appends an item without looking for its key: it is not found, and no
  // duplicate of it is noticed, until place_appended() has run.
  void append(Item item) {
    if (items_.size() >= kMaxItems) throw std::length_error(Traits::kFullMessage);
    items_.push_back(std::move(item));
  }

  // Places the appended items, in order. An item keyed like one before it
  // (placed or appended) is removed, the first of them staying, and the
  // others keep their order. Returns the number removed.
  std::size_t place_appended() {
    if (placed_ == items_.size()) return 0;
    std::size_t want = slots_.empty() ? Traits::kMinSlots : slots_.size();
    while (want * Traits::kLoadNum < items_.size() * Traits::kLoadDen) want <<= 1;
    if (want > slots_.size()) rebuild_slots(want, placed_);
    std::vector<std::size_t> later_copies;
    const std::size_t mask = slots_.size() - 1;
    constexpr std::size_t kAhead = 16;
    std::uint64_t hashes[kAhead];
    for (std::size_t base = placed_; base < items_.size(); base += kAhead) {
      const std::size_t n = std::min(kAhead, items_.size() - base);
      for (std::size_t j = 0; j < n; ++j) {
        hashes[j] = Traits::hash(Traits::key_of(items_[base + j]));
        __builtin_prefetch(&slots_[hashes[j] & mask]);
      }
      for (std::size_t j = 0; j < n; ++j) {
        const std::size_t e = base + j;
        if (locate(Traits::key_of(items_[e]), hashes[j]) != npos) {
          later_copies.push_back(e);
        } else {
          place(static_cast<std::uint32_t>(e), hashes[j]);
        }
      }
    }
    placed_ = items_.size();
    if (!later_copies.empty()) remove(later_copies);
    return later_copies.size();
  }

  // Applies f to every item. f must keep each item's key as it was (equal,
  // with the same hash), as when the storage a key views is moved.
  template <class F>
  void update_items(F&& f) {
    for (Item& item : items_) f(item);
  }

 private:
  static constexpr std::size_t kMaxItems = 0xFFFFFFFEu;

  static bool same_key(const Key& a, const Key& b) noexcept {
    if constexpr (requires { Traits::equal(a, b); })
      return Traits::equal(a, b);
    else
      return a == b;
  }

  std::size_t locate(Key key, std::uint64_t h) const noexcept {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    const auto tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return npos;
      if (static_cast<std::uint32_t>(s >> 32) == tag) {
        const std::size_t e = static_cast<std::uint32_t>(s) - 1;
        if (same_key(Traits::key_of(items_[e]), key)) return e;
      }
    }
  }
  void place(std::uint32_t e, std::uint64_t h) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = ((h >> 32) << 32) | (static_cast<std::uint64_t>(e) + 1);
  }
  void rehash(std::size_t n) { rebuild_slots(n, items_.size()); }
  // n empty slots, then the first `placed` items placed in them.
  void rebuild_slots(std::size_t n, std::size_t placed) {
    slots_.assign(n, 0);
    for (std::size_t e = 0; e < placed; ++e)
      place(static_cast<std::uint32_t>(e), Traits::hash(Traits::key_of(items_[e])));
  }
  // Removes the items at the given ascending positions and places the rest
  // again at their new positions.
  void remove(const std::vector<std::size_t>& positions) {
    std::size_t kept = positions.front();
    for (std::size_t e = positions.front(), next = 0; e < items_.size(); ++e) {
      if (next < positions.size() && positions[next] == e) {
        ++next;
        continue;
      }
      items_[kept++] = std::move(items_[e]);
    }
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(kept), items_.end());
    placed_ = items_.size();
    rehash(slots_.size());
  }

  std::vector<Item> items_;
  std::vector<std::uint64_t> slots_;
  std::size_t placed_ = 0;  // items_[0, placed_) are in the slots
};

// A table from keys to 32-bit numbers, kept at least 16 slots large and at
// most half full: most probes of the engine's number tables miss. Keying
// gives `static std::uint64_t hash(const K&)`, well mixed in all 64 bits,
// and `kFullMessage`, the text of the error when 2^32 - 2 keys are held.
template <class K, class Keying>
class NumberedTable {
 public:
  using Key = K;
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};

  std::size_t size() const noexcept { return table_.size(); }
  bool empty() const noexcept { return table_.empty(); }
  void reserve(std::size_t n) { table_.reserve(n); }

  // The number stored with `key` and false; when there is none, stores
  // key -> number and returns number and true.
  std::pair<std::uint32_t, bool> insert(const K& key, std::uint32_t number) {
    const auto [i, stored] = table_.insert(key, [&] { return Stored{key, number}; });
    return {table_.item(i).number, stored};
  }
  // The same with the key's hash given (Keying::hash(key)).
  std::pair<std::uint32_t, bool> insert(const K& key, std::uint32_t number, std::uint64_t h) {
    const auto [i, stored] = table_.insert(key, h, [&] { return Stored{key, number}; });
    return {table_.item(i).number, stored};
  }
  // Appends key -> number, seen only after place_appended(), which keeps the
  // first appended number of equal keys and returns how many it dropped.
  void append(const K& key, std::uint32_t number) { table_.append(Stored{key, number}); }
  std::size_t place_appended() { return table_.place_appended(); }

  // The number stored with `key`, or kNone.
  std::uint32_t find(const K& key) const noexcept {
    const std::size_t i = table_.position(key);
    return i == Table::npos ? kNone : table_.item(i).number;
  }
  // The same with the key's hash given (Keying::hash(key)), and the hint
  // that fetches the slot of a later look-up (TaggedTable::prefetch).
  std::uint32_t find(const K& key, std::uint64_t h) const noexcept {
    const std::size_t i = table_.position(key, h);
    return i == Table::npos ? kNone : table_.item(i).number;
  }
  void prefetch(std::uint64_t h) const noexcept { table_.prefetch(h); }
  // The key stored at position i, in insertion order.
  const K& key(std::size_t i) const noexcept { return table_.item(i).key; }

 private:
  struct Stored {
    K key;
    std::uint32_t number;
  };
  // The hash, the full message and any equality come from Keying.
  struct Traits : Keying {
    using Key = K;
    static const K& key_of(const Stored& s) noexcept { return s.key; }
    static constexpr std::size_t kMinSlots = 16;
    static constexpr std::size_t kLoadNum = 1, kLoadDen = 2;
  };
  using Table = TaggedTable<Stored, Traits>;
  Table table_;
};

}  // namespace velkora
