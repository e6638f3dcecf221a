// The reference index `lookup`: for every parameter key of every family, the
// records of the observations its update sums over.
//
// Representation. A record depends only on its data key, so each data key's
// record is built once and stored at the data key's position in `hash_td`;
// every list of a family holds record numbers into that table (one 32-bit
// number per listed entry). A record keeps the positions the per-record
// functions read through its roles, resolved once when the record was built:
// a flat offset into the role's arrays, or a marker saying why the role
// cannot be read, in 40 bytes (32-bit offsets) for every realistic screen.
// The update steps therefore never hash a string; the marker only says that
// the checked path must run, which finds the record's ten texts again from
// its data key, looks the role's key up and raises the proper fault.
//
// Built on the calling thread by build_lookup; afterwards only read, by the
// steps on the calling thread and by the workers through the records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace velkora {

// The ten role texts of a record, views of keys owned by the model state (or
// sub-ranges of a stored data key). Not stored with a built index: found
// again from the data key when needed (record_texts, record_table.hpp).
struct LookupRecord {
  std::string_view t;   // the data key (key of hash_td)
  std::string_view gi;  // first guide
  std::string_view hj;  // second guide
  std::string_view fk;  // third guide
  std::string_view l;   // sample
  std::string_view gl;  // y key of gi's gene in sample l (key of hash_y)
  std::string_view hl;  // y key of hj's gene
  std::string_view fl;  // y key of fk's gene
  std::string_view r;   // r key of the guide triple (key of hash_r)
  std::string_view s;   // s key of the gene triple in sample l (key of hash_s)
};

// Markers of a position that cannot be read, for offsets of width Offset.
template <class Offset>
inline constexpr Offset kAbsentAt = static_cast<Offset>(~Offset{0});  // key not in the index map
template <class Offset>
inline constexpr Offset kOutsideAt = static_cast<Offset>(~Offset{0} - 1);  // outside the array's shape
inline constexpr std::uint64_t kAbsentKey = kAbsentAt<std::uint64_t>;
inline constexpr std::uint64_t kOutsideShape = kOutsideAt<std::uint64_t>;
inline constexpr bool is_readable(std::uint64_t position) noexcept { return position < kOutsideShape; }

// The readable roles of a record, one bit each.
enum RoleBit : std::uint32_t {
  kRoleT = 1u << 0,   // all_tau, all_alpha, all_beta, all_D through hash_td
  kRoleGi = 1u << 1,  // all_x, all_xx through hash_x
  kRoleHj = 1u << 2,
  kRoleFk = 1u << 3,
  kRoleGl = 1u << 4,  // all_y, all_yy through hash_y
  kRoleHl = 1u << 5,
  kRoleFl = 1u << 6,
  kRoleR = 1u << 7,   // all_r, all_rr through hash_r
  kRoleS = 1u << 8,   // all_s, all_ss through hash_s
};

// Flat offsets read through each role: an index for the one-dimensional x
// and r arrays, row * ncol + col for the others. `readable` has the RoleBit
// of every role whose offset is not a marker. The offsets are 32-bit when
// every array read through a record has fewer than kOutsideAt<uint32_t>
// elements (RecordPositions, 40 B, every realistic screen) and 64-bit
// otherwise (WideRecordPositions); the width is chosen once per index.
// Trivial, so that a table of them can be allocated without being written:
// the record builder writes every field of every record it builds.
template <class Offset>
struct BasicRecordPositions {
  using OffsetType = Offset;
  Offset t, gi, hj, fk, gl, hl, fl, r, s;
  std::uint32_t readable;
};
using RecordPositions = BasicRecordPositions<std::uint32_t>;
using WideRecordPositions = BasicRecordPositions<std::uint64_t>;
static_assert(sizeof(RecordPositions) <= 64, "a record fits one cache line");

// The positions with offsets of width To; markers stay markers. Exact when
// every readable offset of `p` fits To below its markers.
template <class To, class From>
constexpr BasicRecordPositions<To> convert_positions(const BasicRecordPositions<From>& p) noexcept {
  const auto one = [](From o) {
    if (o == kAbsentAt<From>) return kAbsentAt<To>;
    if (o == kOutsideAt<From>) return kOutsideAt<To>;
    return static_cast<To>(o);
  };
  return {one(p.t), one(p.gi), one(p.hj), one(p.fk), one(p.gl),
          one(p.hl), one(p.fl), one(p.r),  one(p.s),  p.readable};
}

// Where the record's r and s keys stand in hash_r and hash_s, kept beside
// the positions (never read by the passes) so that the texts of a record can
// be found again without searching the maps.
struct RecordKeys {
  std::uint32_t r;
  std::uint32_t s;
};

// An allocator that leaves default-constructed elements of trivial types
// unwritten, so that a table sized up front costs no fill (its pages are
// first touched by the workers that build the records).
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  using value_type = T;
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};
template <class T>
using UninitializedVector = std::vector<T, UninitializedAllocator<T>>;

// A run of FamilyMap::entries.
struct RecordList {
  std::uint64_t begin = 0;
  std::uint64_t size = 0;
};

// One family: parameter keys in the order of their index map, each with its
// list of record numbers. Several keys may share one run of `entries` (all y
// keys of one gene have equal lists).
//
// A family of one record per data key (tau as build_lookup stores it) keeps
// only `entries` (0, 1, ... n - 1) and sets `per_data_key`: its key i is the
// data key at position i of hash_td, its list i is {i}, and its target i is
// that record's "t" offset; `keys`, `lists` and `targets` stay empty.
struct FamilyMap {
  std::vector<std::string_view> keys;  // views of the index map's stored keys
  std::vector<RecordList> lists;       // lists[i] belongs to keys[i]
  // Flat offset of keys[i] in the family's target arrays (x: all_x/all_xx,
  // y: all_y/all_yy, r: all_r/all_rr, s: all_s/all_ss, tau: the tau arrays),
  // or a marker. Empty for "mae".
  std::vector<std::uint64_t> targets;
  std::vector<std::uint32_t> entries;  // record numbers
  bool per_data_key = false;

  std::size_t size() const noexcept { return per_data_key ? entries.size() : keys.size(); }
  std::span<const std::uint32_t> list(std::size_t i) const noexcept {
    if (per_data_key) return {entries.data() + i, 1};
    return {entries.data() + lists[i].begin, static_cast<std::size_t>(lists[i].size)};
  }
};

enum class Family : std::size_t { x = 0, y, r, s, tau, mae };
inline constexpr std::array<std::string_view, 6> kFamilyLabels = {"x", "y", "r", "s", "tau", "mae"};
inline constexpr std::string_view kMaeKey = "all";

struct Lookup {
  // positions[i] (or wide_positions[i]) and keys[i] belong to the data key at
  // position i of hash_td; exactly one of the two positions tables is filled
  // (both are empty without data keys). Every data key's record is built by
  // the time build_lookup stores.
  UninitializedVector<RecordPositions> positions;
  UninitializedVector<WideRecordPositions> wide_positions;
  UninitializedVector<RecordKeys> keys;
  // The six families; absent until build_lookup stores them.
  std::array<std::optional<FamilyMap>, 6> families;

  bool wide() const noexcept { return !wide_positions.empty(); }
  std::uint32_t readable(std::uint32_t record) const noexcept {
    return wide() ? wide_positions[record].readable : positions[record].readable;
  }
  const FamilyMap* find(Family f) const noexcept {
    const auto& m = families[static_cast<std::size_t>(f)];
    return m ? &*m : nullptr;
  }
};

}  // namespace velkora
