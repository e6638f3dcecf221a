// The reference index `lookup`: for every parameter key of every family, the
// records of the observations its update sums over.
//
// Representation. A record depends only on its data key, so each data key's
// record is built once and stored in `records`, at the data key's position in
// `hash_td`; every list of a family holds record numbers into that table (one
// 32-bit number per listed entry). Beside the ten role texts, every record
// carries the positions the per-record functions read through its roles,
// resolved once when the record was built: a flat offset into the role's
// arrays, or a marker saying why the role cannot be read. The update steps
// therefore never hash a string; the marker only says that the checked path
// must run, which looks the role's key up again and raises the proper fault
// with its text.
//
// Built on the calling thread by build_lookup; afterwards only read, by the
// steps on the calling thread and by the workers through the records.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velkora {

// A record: the ten role texts, views of keys owned by the model state (or
// sub-ranges of a stored data key).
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

// Markers of a position that cannot be read.
inline constexpr std::uint64_t kAbsentKey = ~std::uint64_t{0};         // key not in the index map
inline constexpr std::uint64_t kOutsideShape = ~std::uint64_t{0} - 1;  // outside the array's shape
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
// of every role whose offset is not a marker.
struct RecordPositions {
  std::uint64_t t = kAbsentKey;
  std::uint64_t gi = kAbsentKey;
  std::uint64_t hj = kAbsentKey;
  std::uint64_t fk = kAbsentKey;
  std::uint64_t gl = kAbsentKey;
  std::uint64_t hl = kAbsentKey;
  std::uint64_t fl = kAbsentKey;
  std::uint64_t r = kAbsentKey;
  std::uint64_t s = kAbsentKey;
  std::uint32_t readable = 0;
};

// A run of FamilyMap::entries.
struct RecordList {
  std::uint64_t begin = 0;
  std::uint64_t size = 0;
};

// One family: parameter keys in the order of their index map, each with its
// list of record numbers. Several keys may share one run of `entries` (all y
// keys of one gene have equal lists).
struct FamilyMap {
  std::vector<std::string_view> keys;  // views of the index map's stored keys
  std::vector<RecordList> lists;       // lists[i] belongs to keys[i]
  // Flat offset of keys[i] in the family's target arrays (x: all_x/all_xx,
  // y: all_y/all_yy, r: all_r/all_rr, s: all_s/all_ss, tau: the tau arrays),
  // or a marker. Empty for "mae".
  std::vector<std::uint64_t> targets;
  std::vector<std::uint32_t> entries;  // record numbers

  std::size_t size() const noexcept { return keys.size(); }
  std::span<const std::uint32_t> list(std::size_t i) const noexcept {
    return {entries.data() + lists[i].begin, static_cast<std::size_t>(lists[i].size)};
  }
};

enum class Family : std::size_t { x = 0, y, r, s, tau, mae };
inline constexpr std::array<std::string_view, 6> kFamilyLabels = {"x", "y", "r", "s", "tau", "mae"};
inline constexpr std::string_view kMaeKey = "all";

struct Lookup {
  // records[i] and positions[i] belong to the data key at position i of
  // hash_td. Every data key's record is built by the time build_lookup stores.
  std::vector<LookupRecord> records;
  std::vector<RecordPositions> positions;
  // The six families; absent until build_lookup stores them.
  std::array<std::optional<FamilyMap>, 6> families;

  const FamilyMap* find(Family f) const noexcept {
    const auto& m = families[static_cast<std::size_t>(f)];
    return m ? &*m : nullptr;
  }
};

}  // namespace velkora
