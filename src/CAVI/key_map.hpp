// KeyMap: the engine's map from key text to value.
//
// Iteration visits entries in insertion order, which is the caller's dict
// order, so every walk over a map is the same within a call and from run to
// run. Look-up is one hash probe on average (open addressing over a table of
// entry numbers). Keys are owned strings; views of them (and of their
// entries) stay valid while the map is not modified, and moving the map keeps
// them valid too. The model state never modifies a map after construction.
//
// Thread-safety: const members may be called from many threads at once;
// insertions need exclusive access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  // Entries in insertion order.
  const Entry& entry(std::size_t i) const noexcept { return entries_[i]; }
  auto begin() const noexcept { return entries_.begin(); }
  auto end() const noexcept { return entries_.end(); }

  void reserve(std::size_t expected) {
    entries_.reserve(expected);
    std::size_t want = 8;
    while (want < expected + expected / 2 + 1) want <<= 1;
    if (want > slots_.size()) rehash(want);
  }

  // Inserts key -> value unless the key is present. Returns false, leaving
  // the stored value as it was, when it is.
  bool insert(std::string key, V value) {
    const std::uint64_t h = hash(key);
    if (locate(key, h) != npos) return false;
    if ((entries_.size() + 1) * 3 > slots_.size() * 2) rehash(slots_.empty() ? 8 : slots_.size() * 2);
    if (entries_.size() >= kMaxEntries) throw std::length_error("KeyMap: too many entries");
    entries_.push_back(Entry{std::move(key), std::move(value)});
    place(static_cast<std::uint32_t>(entries_.size() - 1), h);
    return true;
  }

  // Position of the key in insertion order, or npos.
  std::size_t position(std::string_view key) const noexcept {
    if (entries_.empty()) return npos;
    return locate(key, hash(key));
  }
  const Entry* find(std::string_view key) const noexcept {
    const std::size_t i = position(key);
    return i == npos ? nullptr : &entries_[i];
  }
  bool contains(std::string_view key) const noexcept { return position(key) != npos; }

 private:
  static constexpr std::size_t kMaxEntries = 0xFFFFFFFEu;
  // A slot holds (entry number + 1) in its low 32 bits and the high 32 bits
  // of the key's hash above them; 0 is an empty slot.
  static std::uint64_t hash(std::string_view key) noexcept {
    std::uint64_t h = std::hash<std::string_view>{}(key);
    // Mix so that both halves are usable (libstdc++'s hash is good, but the
    // table uses the low bits for the slot and the high bits as a tag).
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
  }
  std::size_t locate(std::string_view key, std::uint64_t h) const noexcept {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    const std::uint32_t tag = static_cast<std::uint32_t>(h >> 32);
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t s = slots_[i];
      if (s == 0) return npos;
      if (static_cast<std::uint32_t>(s >> 32) == tag) {
        const std::size_t e = static_cast<std::uint32_t>(s) - 1;
        if (entries_[e].key == key) return e;
      }
    }
  }
  void place(std::uint32_t e, std::uint64_t h) noexcept {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = ((h >> 32) << 32) | (static_cast<std::uint64_t>(e) + 1);
  }
  void rehash(std::size_t n) {
    slots_.assign(n, 0);
    for (std::size_t e = 0; e < entries_.size(); ++e)
      place(static_cast<std::uint32_t>(e), hash(entries_[e].key));
  }

  std::vector<Entry> entries_;
  std::vector<std::uint64_t> slots_;
};

}  // namespace velkora
