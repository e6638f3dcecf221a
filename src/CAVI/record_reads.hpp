// How the per-record functions fetch the values of one record.
//
// Every formula is written once, as a template over a reader, and runs with
// one of two readers:
// - FastReader (BasicFastReader over positions of the index's offset width)
//   reads through the flat offsets the reference index resolved for the
//   record, from raw views that the calling thread took under read
//   guards for the whole section. No hashing, no lock traffic. Only used
//   after one mask test has shown that every role the formula reads is
//   readable.
// - CheckedReader reads each value by its texts: read guard of the array
//   (kept until the reader goes away or ends its group), the role's text in
//   its index map, the position against the array's shape. It raises the
//   exact fault of the first failing read. It runs on the calling thread:
//   for the public per-record functions, to raise the fault of a record the
//   mask flagged, and for sections where some array lock is poisoned. Its
//   callers find the record's texts again with record_texts.
//
// Each readable value is described once, in kReadableValues (the role it is
// read through and its array), and each role once, in kRecordRoles (its
// text, its index map; its resolved offset is role_offset); both readers and the role and
// array masks of the formulas are derived from these at compile time.
// The tables are constants, free to use from any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "cavi.hpp"
#include "faults.hpp"
#include "lookup.hpp"
#include "model_arrays.hpp"
#include "record_table.hpp"
#include "rw_lock.hpp"
#include "worker_pool.hpp"

namespace velkora {

// The values a per-record function can read.
enum class Value {
  tau, alpha, beta, D,             // through "t"
  x_gi, xx_gi, x_hj, xx_hj, x_fk,  // through "gi", "hj", "fk"
  y_gl, yy_gl, y_hl, yy_hl, y_fl,  // through "gl", "hl", "fl"
  r, rr, s, ss,                    // through "r", "s"
};

// A role of a record: its text and the index map (exactly one of the two)
// through which a checked read finds the text.
struct RecordRole {
  RoleBit bit;
  std::string_view LookupRecord::*text;
  IndexMap CAVI::*index_map;
  CellMap CAVI::*cell_map;
  std::string_view map_name;
};

inline constexpr RecordRole kRecordRoles[] = {
    {kRoleT, &LookupRecord::t, nullptr, &CAVI::hash_td, "hash_td"},
    {kRoleGi, &LookupRecord::gi, &CAVI::hash_x, nullptr, "hash_x"},
    {kRoleHj, &LookupRecord::hj, &CAVI::hash_x, nullptr, "hash_x"},
    {kRoleFk, &LookupRecord::fk, &CAVI::hash_x, nullptr, "hash_x"},
    {kRoleGl, &LookupRecord::gl, nullptr, &CAVI::hash_y, "hash_y"},
    {kRoleHl, &LookupRecord::hl, nullptr, &CAVI::hash_y, "hash_y"},
    {kRoleFl, &LookupRecord::fl, nullptr, &CAVI::hash_y, "hash_y"},
    {kRoleR, &LookupRecord::r, &CAVI::hash_r, nullptr, "hash_r"},
    {kRoleS, &LookupRecord::s, nullptr, &CAVI::hash_s, "hash_s"},
};

// Each value: the role it is read through and the array it is read from.
struct ReadableValue {
  Value value;
  RoleBit role;
  ArrayBit array;
};

inline constexpr ReadableValue kReadableValues[] = {
    {Value::tau, kRoleT, kArrTau},   {Value::alpha, kRoleT, kArrAlpha}, {Value::beta, kRoleT, kArrBeta},
    {Value::D, kRoleT, kArrD},       {Value::x_gi, kRoleGi, kArrX},     {Value::xx_gi, kRoleGi, kArrXX},
    {Value::x_hj, kRoleHj, kArrX},   {Value::xx_hj, kRoleHj, kArrXX},   {Value::x_fk, kRoleFk, kArrX},
    {Value::y_gl, kRoleGl, kArrY},   {Value::yy_gl, kRoleGl, kArrYY},   {Value::y_hl, kRoleHl, kArrY},
    {Value::yy_hl, kRoleHl, kArrYY}, {Value::y_fl, kRoleFl, kArrY},     {Value::r, kRoleR, kArrR},
    {Value::rr, kRoleR, kArrRR},     {Value::s, kRoleS, kArrS},         {Value::ss, kRoleS, kArrSS},
};

consteval const ReadableValue& readable_value(Value v) {
  for (const ReadableValue& e : kReadableValues)
    if (e.value == v) return e;
  throw "not a readable value";
}

consteval const RecordRole& record_role(RoleBit bit) {
  for (const RecordRole& e : kRecordRoles)
    if (e.bit == bit) return e;
  throw "not a role of a record";
}

consteval std::uint32_t role_of(Value v) { return readable_value(v).role; }
consteval std::uint32_t array_of(Value v) { return readable_value(v).array; }

// The roles that must be readable, and the arrays read, for these values.
template <Value... Vs>
inline constexpr std::uint32_t roles_of = (role_of(Vs) | ...);
template <Value... Vs>
inline constexpr std::uint32_t arrays_of = (array_of(Vs) | ...);

// The slot of an array in ArrayViews and in the guards of HeldArrays.
constexpr std::size_t array_slot(ArrayBit array) noexcept {
  return static_cast<std::size_t>(std::countr_zero(static_cast<std::uint32_t>(array)));
}

// Raw views of the arrays' storage, by array_slot; null for arrays a section
// does not read.
struct ArrayViews {
  std::array<const double*, kArrayCount> data{};
  const double* operator[](ArrayBit array) const noexcept { return data[array_slot(array)]; }
};

// Guards on a set of arrays, taken once on the calling thread for a section
// or a whole step, and the views they protect: read guards on `reads`, write
// guards on `writes` (those arrays are read through their write guards'
// views, and stored into through `written`). When one of the arrays is
// poisoned no guard is taken and `strict()` is true: the work must then take
// the checked path, which raises the poisoned-lock fault where it meets
// it. Nothing may raise while write guards are held unless the checked
// path would raise under the same guard: release() first.
class HeldArrays {
 public:
  HeldArrays(const CAVI& m, std::uint32_t reads);
  HeldArrays(CAVI& m, std::uint32_t reads, std::uint32_t writes);
  HeldArrays(const HeldArrays&) = delete;
  HeldArrays& operator=(const HeldArrays&) = delete;

  bool strict() const noexcept { return strict_; }
  const ArrayViews& views() const noexcept { return views_; }
  double* written(ArrayBit array) const noexcept;
  // The views with `array` read from `data` instead.
  ArrayViews views_with(ArrayBit array, const double* data) const noexcept;
  // Takes the guards again after release() (or finds a poisoned array).
  void acquire();
  void release() noexcept;

 private:
  CAVI& m_;
  std::uint32_t reads_;
  std::uint32_t writes_;
  std::array<std::optional<ReadGuard<Array>>, kArrayCount> read_guards_;
  std::array<std::optional<WriteGuard<Array>>, kArrayCount> write_guards_;
  ArrayViews views_;
  bool strict_ = false;
};

// The offset of a role in positions of either width.
template <RoleBit Role, class Positions>
constexpr auto role_offset(const Positions& p) noexcept {
  if constexpr (Role == kRoleT) return p.t;
  else if constexpr (Role == kRoleGi) return p.gi;
  else if constexpr (Role == kRoleHj) return p.hj;
  else if constexpr (Role == kRoleFk) return p.fk;
  else if constexpr (Role == kRoleGl) return p.gl;
  else if constexpr (Role == kRoleHl) return p.hl;
  else if constexpr (Role == kRoleFl) return p.fl;
  else if constexpr (Role == kRoleR) return p.r;
  else return p.s;
}

// Reads through positions of either width (RecordPositions or
// WideRecordPositions); FastReader is the 32-bit one.
template <class Positions>
class BasicFastReader {
 public:
  BasicFastReader(const ArrayViews& a, const Positions& p) noexcept : a_(a), p_(p) {}
  template <Value V>
  double get() const noexcept {
    constexpr ReadableValue v = readable_value(V);
    return a_.data[array_slot(v.array)][role_offset<v.role>(p_)];
  }
  void end_group() const noexcept {}

 private:
  const ArrayViews& a_;
  const Positions& p_;
};
using FastReader = BasicFastReader<RecordPositions>;

// How far ahead of the record being worked on its positions and its values
// are fetched.
inline constexpr std::size_t kPositionsAhead = 16;
inline constexpr std::size_t kValuesAhead = 8;

// Asks for the cache lines that a record's reads of the large arrays will
// touch: the data cell's arrays, r and s (x and y are small and stay cached).
// `Arrays` is the set of arrays the formula reads.
template <std::uint32_t Arrays, class Positions>
inline void prefetch_reads(const ArrayViews& a, const Positions& p) noexcept {
  if ((p.readable & kRoleT) != 0) {
    if constexpr ((Arrays & kArrTau) != 0) __builtin_prefetch(a[kArrTau] + p.t);
    if constexpr ((Arrays & kArrD) != 0) __builtin_prefetch(a[kArrD] + p.t);
    if constexpr ((Arrays & kArrAlpha) != 0) __builtin_prefetch(a[kArrAlpha] + p.t);
    if constexpr ((Arrays & kArrBeta) != 0) __builtin_prefetch(a[kArrBeta] + p.t);
  }
  if ((p.readable & kRoleR) != 0) {
    if constexpr ((Arrays & kArrR) != 0) __builtin_prefetch(a[kArrR] + p.r);
    if constexpr ((Arrays & kArrRR) != 0) __builtin_prefetch(a[kArrRR] + p.r);
  }
  if ((p.readable & kRoleS) != 0) {
    if constexpr ((Arrays & kArrS) != 0) __builtin_prefetch(a[kArrS] + p.s);
    if constexpr ((Arrays & kArrSS) != 0) __builtin_prefetch(a[kArrSS] + p.s);
  }
}

// The record's positions, which may span two cache lines.
template <class Positions>
inline void prefetch_positions(const Positions* p) noexcept {
  __builtin_prefetch(p);
  __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(Positions) - 1);
}

// Calls f(positions) with the data of whichever positions table of `lookup`
// is filled (a pointer to RecordPositions or to WideRecordPositions).
template <class F>
decltype(auto) with_positions(const Lookup& lookup, F&& f) {
  if (lookup.wide()) return f(lookup.wide_positions.data());
  return f(lookup.positions.data());
}

// The fold of one piece [begin, end) of the records `entries` names, over
// positions of either width: calls add(acc, j, positions, reader) for j in
// order, prefetching ahead.
template <std::uint32_t Arrays, class Acc, class Positions, class Add>
auto record_piece_fold(const ArrayViews& views, const Positions* positions, const std::uint32_t* entries,
                       const Add& add) {
  return [&views, &add, positions, entries](std::size_t begin, std::size_t end, Acc acc) {
    for (std::size_t j = begin; j < end; ++j) {
      if (j + kPositionsAhead < end) prefetch_positions(positions + entries[j + kPositionsAhead]);
      if (j + kValuesAhead < end) prefetch_reads<Arrays>(views, positions[entries[j + kValuesAhead]]);
      const Positions& p = positions[entries[j]];
      add(acc, j, p, BasicFastReader<Positions>(views, p));
    }
    return acc;
  };
}

// Folds the records `list` names with the pool's fixed cut: each piece starts
// from `identity` and calls add(acc, j, positions, reader) for j in order,
// with a fast reader on `views` over the index's positions (of its width, so
// `add` takes both as auto); pieces are joined by join(left, right). The
// positions and the values of `Arrays` are prefetched ahead. `add` and `join`
// run on the pool threads and must not raise. Calling thread.
template <std::uint32_t Arrays, class Acc, class Add, class Join>
Acc fold_records(const ArrayViews& views, const Lookup& lookup, std::span<const std::uint32_t> list,
                 const Acc& identity, const Add& add, const Join& join) {
  return with_positions(lookup, [&](const auto* positions) {
    return deterministic_reduce(list.size(), identity,
                                record_piece_fold<Arrays, Acc>(views, positions, list.data(), add), join);
  });
}

// The same fold from inside a section of the pool (for_each_index); the
// result is the same, bit for bit.
template <std::uint32_t Arrays, class Acc, class Add, class Join>
Acc fold_records_in_section(const ArrayViews& views, const Lookup& lookup, std::span<const std::uint32_t> list,
                            const Acc& identity, const Add& add, const Join& join) {
  return with_positions(lookup, [&](const auto* positions) {
    return deterministic_reduce_in_section(
        list.size(), identity, record_piece_fold<Arrays, Acc>(views, positions, list.data(), add), join);
  });
}

class CheckedReader {
 public:
  CheckedReader(const CAVI& m, const LookupRecord& rec) noexcept : m_(m), rec_(rec) {}
  CheckedReader(const CheckedReader&) = delete;
  CheckedReader& operator=(const CheckedReader&) = delete;
  ~CheckedReader() { end_group(); }

  template <Value V>
  double get() {
    constexpr ReadableValue v = readable_value(V);
    constexpr RecordRole role = record_role(v.role);
    const RwLock<Array>& lock = m_.*model_array(v.array).field;
    if constexpr (role.index_map != nullptr)
      return index(lock, m_.*role.index_map, role.map_name, rec_.*role.text);
    else
      return cell(lock, m_.*role.cell_map, role.map_name, rec_.*role.text);
  }
  // Releases the read guards taken so far, the last taken first.
  void end_group() noexcept;

 private:
  static constexpr std::size_t kMaxHeld = 9;
  const Array& hold(const RwLock<Array>& lock);
  double index(const RwLock<Array>& lock, const IndexMap& map, std::string_view map_name,
               std::string_view key);
  double cell(const RwLock<Array>& lock, const CellMap& map, std::string_view map_name,
              std::string_view key);

  const CAVI& m_;
  const LookupRecord& rec_;
  std::array<std::optional<ReadGuard<Array>>, kMaxHeld> held_;
  std::size_t held_count_ = 0;
};

// Reads value V through either reader.
template <Value V, class Reader>
double read(Reader& rd) {
  return rd.template get<V>();
}

// The key lookup and bounds test of a checked read for a stored key: its flat offset in `array`,
// or the missing-entry fault (key not in the map, position outside the shape).
std::uint64_t resolve_index(const IndexMap& map, std::string_view map_name, std::string_view key,
                            const Array& array, std::string_view array_name);
std::uint64_t resolve_cell(const CellMap& map, std::string_view map_name, std::string_view key,
                           const Array& array, std::string_view array_name);

// Runs a checked evaluation that must fault (the mask said one of its reads
// fails); if it does not, the index disagrees with the maps, which is a fault
// of its own.
template <class F>
[[noreturn]] void raise_checked(F&& evaluate) {
  (void)evaluate();
  raise_fault("the reference index disagrees with the index maps");
}

}  // namespace velkora
