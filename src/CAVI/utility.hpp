// The key grammar: names joined by "_", split at every "_" with empty pieces
// counted; the integer form of a data key (its names' numbers); and the key
// finders' index, which numbers the names of stored keys and answers "which
// stored key holds these names in any order" by integer probes. The key
// utilities themselves are methods of CAVI (cavi.hpp), implemented in
// utility.cpp.
//
// Cost: building a finder is one split and a few probes per stored key, in
// blocks that may run on the worker pool; a query is one probe per name plus
// one or two probes of an integer table.
// Thread-safety: built from one thread (which may hand the blocks to the
// pool); const members may then be called from many threads at once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "hash_mix.hpp"
#include "key_map.hpp"
#include "lookup.hpp"
#include "tagged_table.hpp"

namespace velkora {

// Cuts `key` at every "_" into exactly N parts (empty pieces count: a leading,
// trailing or doubled "_" makes an empty part; the empty key is one empty
// part). Returns none when the key has fewer or more pieces.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_exact(std::string_view key) noexcept {
  std::array<std::string_view, N> parts{};
  std::size_t start = 0;
  for (std::size_t i = 0; i + 1 < N; ++i) {
    const std::size_t cut = key.find('_', start);
    if (cut == std::string_view::npos) return std::nullopt;
    parts[i] = key.substr(start, cut - start);
    start = cut + 1;
  }
  const std::string_view last = key.substr(start);
  if (last.find('_') != std::string_view::npos) return std::nullopt;
  parts[N - 1] = last;
  return parts;
}

// Names joined by "_", none before the first or after the last.
std::string join_key(std::initializer_list<std::string_view> names);

// The number of a name that was never numbered.
inline constexpr std::uint32_t kNoName = ~std::uint32_t{0};

// Numbers for names, in order of first sight. The views must outlive the
// table.
class NameIds {
 public:
  std::uint32_t intern(std::string_view name) {
    return table_.insert(name, static_cast<std::uint32_t>(table_.size())).first;
  }
  // The number of `name`, or kNoName.
  std::uint32_t find(std::string_view name) const noexcept { return table_.find(name); }
  // How many names are numbered (0 .. size() - 1), and the name numbered id.
  std::size_t size() const noexcept { return table_.size(); }
  std::string_view name(std::uint32_t id) const noexcept { return table_.key(id); }

 private:
  struct Keying {
    static std::uint64_t hash(std::string_view key) noexcept { return mix_hash(std::hash<std::string_view>{}(key)); }
    static constexpr const char* kFullMessage = "NameIds: too many names";
  };
  using Table = NumberedTable<std::string_view, Keying>;
  static_assert(Table::kNone == kNoName);
  Table table_;
};

// The integer form of a data key: its three guides and its sample as their
// numbers in a NameIds (kNoName for a name it does not hold). `four_parts`
// is false for a key that does not split into four parts; the numbers are
// then unset.
struct DataKeyForm {
  std::array<std::uint32_t, 3> guides;
  std::uint32_t sample;
  bool four_parts;
};

// The forms of data keys in `names`, one after the other: one split and
// four look-ups per key, three of them taken over from the previous key
// when it has the same guides (one triple in several samples). Any thread,
// while `names` does not change; one reader per thread.
class DataKeyFormReader {
 public:
  explicit DataKeyFormReader(const NameIds& names) noexcept : names_(names) {}

  DataKeyForm operator()(std::string_view key) noexcept {
    DataKeyForm f{};
    const auto parts = split_exact<4>(key);
    f.four_parts = parts.has_value();
    if (!parts) {
      have_prev_ = false;
      return f;
    }
    if (!have_prev_ || !std::equal(prev_.begin(), prev_.end(), parts->begin())) {
      for (std::size_t i = 0; i < 3; ++i) {
        prev_[i] = (*parts)[i];
        guides_[i] = names_.find((*parts)[i]);
      }
      have_prev_ = true;
    }
    f.guides = guides_;
    f.sample = names_.find((*parts)[3]);
    return f;
  }

 private:
  const NameIds& names_;
  bool have_prev_ = false;
  std::array<std::string_view, 3> prev_{};
  std::array<std::uint32_t, 3> guides_{};
};

// A table from a tuple of N name numbers to a position in a key map.
template <std::size_t N>
class IdTupleTable {
 public:
  using Ids = std::array<std::uint32_t, N>;
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The hash the table places ids by.
  static std::uint64_t hash_of(const Ids& ids) noexcept { return Keying::hash(ids); }

  void reserve(std::size_t n) { table_.reserve(n); }
  bool empty() const noexcept { return table_.empty(); }
  // Stores ids -> position unless ids are present; true when stored.
  bool insert(const Ids& ids, std::size_t position) {
    return table_.insert(ids, static_cast<std::uint32_t>(position)).second;
  }
  // Appends ids -> position, seen only after place_appended(), which keeps
  // the first appended position of equal ids and returns how many it dropped.
  void append(const Ids& ids, std::size_t position) { table_.append(ids, static_cast<std::uint32_t>(position)); }
  std::size_t place_appended() { return table_.place_appended(); }
  // The position stored for ids, or npos.
  std::size_t find(const Ids& ids) const noexcept {
    const std::uint32_t p = table_.find(ids);
    return p == Table::kNone ? npos : p;
  }

 private:
  struct Keying {
    // With a sample (N = 4), the sample number is added after the mix, so
    // that the keys of one name triple in several samples sit in
    // neighbouring slots, as the records of one guide triple ask for them.
    static std::uint64_t hash(const Ids& ids) noexcept {
      if constexpr (N == 4)
        return hash_ids(0, std::span<const std::uint32_t>(ids.data(), 3)) + ids[3];
      else
        return hash_ids(0, ids);
    }
    // Word by word, with no call out to memcmp.
    static bool equal(const Ids& a, const Ids& b) noexcept {
      bool same = true;
      for (std::size_t i = 0; i < N; ++i) same &= a[i] == b[i];
      return same;
    }
    static constexpr const char* kFullMessage = "IdTupleTable: too many keys";
  };
  using Table = NumberedTable<Ids, Keying>;
  Table table_;
};

// An IdTupleTable cut into kShards tables by the top bits of the hash, so
// that the shards can be filled at the same time, each by one thread.
template <std::size_t N>
class ShardedIdTupleTable {
 public:
  using Ids = std::array<std::uint32_t, N>;
  static constexpr unsigned kShardBits = 6;
  static constexpr std::size_t kShards = std::size_t{1} << kShardBits;

  static std::size_t shard_of(const Ids& ids) noexcept {
    return static_cast<std::size_t>(IdTupleTable<N>::hash_of(ids) >> (64 - kShardBits));
  }
  // The shard that holds ids when shard_of(ids) == s.
  IdTupleTable<N>& shard(std::size_t s) noexcept { return shards_[s]; }
  // The position stored for ids, or IdTupleTable<N>::npos.
  std::size_t find(const Ids& ids) const noexcept { return shards_[shard_of(ids)].find(ids); }

 private:
  std::array<IdTupleTable<N>, kShards> shards_;
};

// The three names of a finder's ids in sorted order, the sample (N = 4)
// kept last: the form in which rearrangements of the names are equal.
template <std::size_t N>
std::array<std::uint32_t, N> sorted_names(std::array<std::uint32_t, N> ids) noexcept {
  std::sort(ids.begin(), ids.begin() + 3);
  return ids;
}

// The stored keys of a map, read by position: key(map, i) for i < size.
struct StoredKeys {
  const void* map;
  std::size_t size;
  std::string_view (*key)(const void* map, std::size_t i) noexcept;
};

// How a finder is built: keys per block, and whether the blocks run on the
// worker pool.
struct FinderSchedule {
  std::size_t block_keys = std::size_t{1} << 14;
  bool parallel = false;
};

// The answer of visiting the stored keys of an r map (N = 3: three names) or
// an s map (N = 4: three names and a sample) in map order, splitting each and
// stopping at the first whose names are a rearrangement of the asked ones (and
// whose sample is the asked one), or at the first that does not split into N
// parts; an exact hit of the asked key comes before that visit. Names are
// numbered in a NameIds shared with the caller, which must outlive the
// finder, as must the map.
template <std::size_t N>
class KeyFinder {
 public:
  using Ids = std::array<std::uint32_t, N>;
  static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);     // no stored key fits
  static constexpr std::size_t kMalformed = static_cast<std::size_t>(-2);  // the visit meets a malformed key

  // One split per stored key; numbers the parts in `names` in order of
  // first sight, as one walk of the keys in map order would. The keys are
  // cut into blocks of `schedule.block_keys`, run on the worker pool when
  // `schedule.parallel` (only where the caller starts the pool anyway); the
  // finder, and the numbers given in `names`, do not depend on either. The
  // first error of a block (std::bad_alloc, a full table) is rethrown here,
  // after every block has ended. With `forms`, it is given the numbers of
  // every stored key's N parts, by position in the map (kNoName first for a
  // key that does not split into N parts, the rest then unset).
  template <class V>
  void build(const KeyMap<V>& map, NameIds& names, const FinderSchedule& schedule = {},
             UninitializedVector<Ids>* forms = nullptr) {
    const StoredKeys keys{&map, map.size(),
                          [](const void* m, std::size_t i) noexcept {
                            return std::string_view(static_cast<const KeyMap<V>*>(m)->entry(i).key);
                          }};
    build_from(keys, names, schedule, forms);
  }

  // The numbers of the asked names, in the order asked; none when a name
  // holds "_" (then the asked key has more than N parts and only the text
  // path can find it). A name without a number is kNoName.
  static std::optional<Ids> ids_of(const NameIds& names, const std::array<std::string_view, N>& parts) noexcept {
    Ids ids{};
    for (std::size_t p = 0; p < N; ++p) {
      if (parts[p].find('_') != std::string_view::npos) return std::nullopt;
      ids[p] = names.find(parts[p]);
    }
    return ids;
  }

  // The position of the stored key for names numbered `ids` (kNoName
  // allowed: no well-formed stored key holds such a name), kAbsent or
  // kMalformed.
  std::size_t find(const Ids& ids) const noexcept {
    if (empty_map_) return kAbsent;
    if (std::find(ids.begin(), ids.end(), kNoName) == ids.end()) {
      if (!exact_.empty()) {
        if (const std::size_t i = exact_.find(ids); i != IdTupleTable<N>::npos) return i;
      }
      if (const std::size_t i = first_.find(sorted_names(ids)); i != IdTupleTable<N>::npos) return i;
    }
    return has_malformed_ ? kMalformed : kAbsent;
  }

  // The same for names given as texts.
  template <class V>
  std::size_t find(const KeyMap<V>& map, const NameIds& names,
                   const std::array<std::string_view, N>& parts) const {
    if (empty_map_) return kAbsent;
    if (const auto ids = ids_of(names, parts)) return find(*ids);
    // A name holds "_": only an exact hit can match (no part of a
    // well-formed key holds "_").
    std::string candidate(parts[0]);
    for (std::size_t p = 1; p < N; ++p) {
      candidate += '_';
      candidate += parts[p];
    }
    if (const std::size_t i = map.position(candidate); i != KeyMap<V>::npos) return i;
    return has_malformed_ ? kMalformed : kAbsent;
  }

 private:
  void build_from(const StoredKeys& keys, NameIds& names, const FinderSchedule& schedule,
                  UninitializedVector<Ids>* forms);

  ShardedIdTupleTable<N> first_;  // sorted names -> first stored key in map order (before any malformed one)
  IdTupleTable<N> exact_;  // names in order -> stored key, for the well-formed keys not in first_
  bool has_malformed_ = false;
  bool empty_map_ = true;
};

}  // namespace velkora
