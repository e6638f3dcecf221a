// How the per-record functions fetch the values of one record.
//
// Every formula is written once, as a template over a reader, and runs with
// one of two readers:
// - FastReader reads through the flat offsets the reference index resolved
//   for the record, from raw views that the calling thread took under read
//   guards for the whole section. No hashing, no lock traffic. Only used
//   after one mask test has shown that every role the formula reads is
//   readable.
// - CheckedReader applies the read rule by texts: read guard of the array
//   (kept until the reader goes away or ends its group), the role's text in
//   its index map, the position against the array's shape. It raises the
//   exact fault of the first failing read. It runs on the calling thread:
//   for the public per-record functions, to raise the fault of a record the
//   mask flagged, and for sections where some array lock is poisoned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cavi.hpp"
#include "faults.hpp"
#include "lookup.hpp"
#include "rw_lock.hpp"

namespace velkora {

// The arrays a section reads, one bit each.
enum ArrayBit : std::uint32_t {
  kArrTau = 1u << 0,
  kArrAlpha = 1u << 1,
  kArrBeta = 1u << 2,
  kArrD = 1u << 3,
  kArrX = 1u << 4,
  kArrXX = 1u << 5,
  kArrY = 1u << 6,
  kArrYY = 1u << 7,
  kArrR = 1u << 8,
  kArrRR = 1u << 9,
  kArrS = 1u << 10,
  kArrSS = 1u << 11,
};
inline constexpr std::size_t kArrayCount = 12;

// The values a per-record function can read, with the role each is read
// through and the array it is read from.
enum class Value {
  tau, alpha, beta, D,             // through "t"
  x_gi, xx_gi, x_hj, xx_hj, x_fk,  // through "gi", "hj", "fk"
  y_gl, yy_gl, y_hl, yy_hl, y_fl,  // through "gl", "hl", "fl"
  r, rr, s, ss,                    // through "r", "s"
};

constexpr std::uint32_t role_of(Value v) noexcept {
  switch (v) {
    case Value::tau: case Value::alpha: case Value::beta: case Value::D: return kRoleT;
    case Value::x_gi: case Value::xx_gi: return kRoleGi;
    case Value::x_hj: case Value::xx_hj: return kRoleHj;
    case Value::x_fk: return kRoleFk;
    case Value::y_gl: case Value::yy_gl: return kRoleGl;
    case Value::y_hl: case Value::yy_hl: return kRoleHl;
    case Value::y_fl: return kRoleFl;
    case Value::r: case Value::rr: return kRoleR;
    case Value::s: case Value::ss: return kRoleS;
  }
  return 0;
}

constexpr std::uint32_t array_of(Value v) noexcept {
  switch (v) {
    case Value::tau: return kArrTau;
    case Value::alpha: return kArrAlpha;
    case Value::beta: return kArrBeta;
    case Value::D: return kArrD;
    case Value::x_gi: case Value::x_hj: case Value::x_fk: return kArrX;
    case Value::xx_gi: case Value::xx_hj: return kArrXX;
    case Value::y_gl: case Value::y_hl: case Value::y_fl: return kArrY;
    case Value::yy_gl: case Value::yy_hl: return kArrYY;
    case Value::r: return kArrR;
    case Value::rr: return kArrRR;
    case Value::s: return kArrS;
    case Value::ss: return kArrSS;
  }
  return 0;
}

// The roles that must be readable, and the arrays read, for these values.
template <Value... Vs>
inline constexpr std::uint32_t roles_of = (role_of(Vs) | ...);
template <Value... Vs>
inline constexpr std::uint32_t arrays_of = (array_of(Vs) | ...);

// Raw views of the arrays' storage; null for arrays a section does not read.
struct ArrayViews {
  const double* tau = nullptr;
  const double* alpha = nullptr;
  const double* beta = nullptr;
  const double* D = nullptr;
  const double* x = nullptr;
  const double* xx = nullptr;
  const double* y = nullptr;
  const double* yy = nullptr;
  const double* r = nullptr;
  const double* rr = nullptr;
  const double* s = nullptr;
  const double* ss = nullptr;
};

// Guards on a set of arrays, taken once on the calling thread for a section
// or a whole step, and the views they protect: read guards on `reads`, write
// guards on `writes` (those arrays are read through their write guards'
// views, and stored into through `written`). When one of the arrays is
// poisoned no guard is taken and `strict()` is true: the work must then take
// the read rule's path, which raises the poisoned-lock fault where it meets
// it. Nothing may raise while write guards are held unless the read rule's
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

class FastReader {
 public:
  FastReader(const ArrayViews& a, const RecordPositions& p) noexcept : a_(a), p_(p) {}
  double tau() const noexcept { return a_.tau[p_.t]; }
  double alpha() const noexcept { return a_.alpha[p_.t]; }
  double beta() const noexcept { return a_.beta[p_.t]; }
  double D() const noexcept { return a_.D[p_.t]; }
  double x_gi() const noexcept { return a_.x[p_.gi]; }
  double xx_gi() const noexcept { return a_.xx[p_.gi]; }
  double x_hj() const noexcept { return a_.x[p_.hj]; }
  double xx_hj() const noexcept { return a_.xx[p_.hj]; }
  double x_fk() const noexcept { return a_.x[p_.fk]; }
  double y_gl() const noexcept { return a_.y[p_.gl]; }
  double yy_gl() const noexcept { return a_.yy[p_.gl]; }
  double y_hl() const noexcept { return a_.y[p_.hl]; }
  double yy_hl() const noexcept { return a_.yy[p_.hl]; }
  double y_fl() const noexcept { return a_.y[p_.fl]; }
  double r() const noexcept { return a_.r[p_.r]; }
  double rr() const noexcept { return a_.rr[p_.r]; }
  double s() const noexcept { return a_.s[p_.s]; }
  double ss() const noexcept { return a_.ss[p_.s]; }
  void end_group() const noexcept {}

 private:
  const ArrayViews& a_;
  const RecordPositions& p_;
};

// How far ahead of the record being worked on its positions and its values
// are fetched.
inline constexpr std::size_t kPositionsAhead = 16;
inline constexpr std::size_t kValuesAhead = 8;

// Asks for the cache lines that a record's reads of the large arrays will
// touch: the data cell's arrays, r and s (x and y are small and stay cached).
// `Arrays` is the set of arrays the formula reads.
template <std::uint32_t Arrays>
inline void prefetch_reads(const ArrayViews& a, const RecordPositions& p) noexcept {
  if (is_readable(p.t)) {
    if constexpr ((Arrays & kArrTau) != 0) __builtin_prefetch(a.tau + p.t);
    if constexpr ((Arrays & kArrD) != 0) __builtin_prefetch(a.D + p.t);
    if constexpr ((Arrays & kArrAlpha) != 0) __builtin_prefetch(a.alpha + p.t);
    if constexpr ((Arrays & kArrBeta) != 0) __builtin_prefetch(a.beta + p.t);
  }
  if (is_readable(p.r)) {
    if constexpr ((Arrays & kArrR) != 0) __builtin_prefetch(a.r + p.r);
    if constexpr ((Arrays & kArrRR) != 0) __builtin_prefetch(a.rr + p.r);
  }
  if (is_readable(p.s)) {
    if constexpr ((Arrays & kArrS) != 0) __builtin_prefetch(a.s + p.s);
    if constexpr ((Arrays & kArrSS) != 0) __builtin_prefetch(a.ss + p.s);
  }
}

// The record's positions, which span two cache lines.
inline void prefetch_positions(const RecordPositions* p) noexcept {
  __builtin_prefetch(p);
  __builtin_prefetch(reinterpret_cast<const char*>(p) + sizeof(RecordPositions) - 1);
}

class CheckedReader {
 public:
  CheckedReader(const CAVI& m, const LookupRecord& rec) noexcept : m_(m), rec_(rec) {}
  CheckedReader(const CheckedReader&) = delete;
  CheckedReader& operator=(const CheckedReader&) = delete;
  ~CheckedReader() { end_group(); }

  double tau() { return cell(m_.all_tau, m_.hash_td, "hash_td", rec_.t); }
  double alpha() { return cell(m_.all_alpha, m_.hash_td, "hash_td", rec_.t); }
  double beta() { return cell(m_.all_beta, m_.hash_td, "hash_td", rec_.t); }
  double D() { return cell(m_.all_D, m_.hash_td, "hash_td", rec_.t); }
  double x_gi() { return index(m_.all_x, m_.hash_x, "hash_x", rec_.gi); }
  double xx_gi() { return index(m_.all_xx, m_.hash_x, "hash_x", rec_.gi); }
  double x_hj() { return index(m_.all_x, m_.hash_x, "hash_x", rec_.hj); }
  double xx_hj() { return index(m_.all_xx, m_.hash_x, "hash_x", rec_.hj); }
  double x_fk() { return index(m_.all_x, m_.hash_x, "hash_x", rec_.fk); }
  double y_gl() { return cell(m_.all_y, m_.hash_y, "hash_y", rec_.gl); }
  double yy_gl() { return cell(m_.all_yy, m_.hash_y, "hash_y", rec_.gl); }
  double y_hl() { return cell(m_.all_y, m_.hash_y, "hash_y", rec_.hl); }
  double yy_hl() { return cell(m_.all_yy, m_.hash_y, "hash_y", rec_.hl); }
  double y_fl() { return cell(m_.all_y, m_.hash_y, "hash_y", rec_.fl); }
  double r() { return index(m_.all_r, m_.hash_r, "hash_r", rec_.r); }
  double rr() { return index(m_.all_rr, m_.hash_r, "hash_r", rec_.r); }
  double s() { return cell(m_.all_s, m_.hash_s, "hash_s", rec_.s); }
  double ss() { return cell(m_.all_ss, m_.hash_s, "hash_s", rec_.s); }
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
  if constexpr (V == Value::tau) return rd.tau();
  else if constexpr (V == Value::alpha) return rd.alpha();
  else if constexpr (V == Value::beta) return rd.beta();
  else if constexpr (V == Value::D) return rd.D();
  else if constexpr (V == Value::x_gi) return rd.x_gi();
  else if constexpr (V == Value::xx_gi) return rd.xx_gi();
  else if constexpr (V == Value::x_hj) return rd.x_hj();
  else if constexpr (V == Value::xx_hj) return rd.xx_hj();
  else if constexpr (V == Value::x_fk) return rd.x_fk();
  else if constexpr (V == Value::y_gl) return rd.y_gl();
  else if constexpr (V == Value::yy_gl) return rd.yy_gl();
  else if constexpr (V == Value::y_hl) return rd.y_hl();
  else if constexpr (V == Value::yy_hl) return rd.yy_hl();
  else if constexpr (V == Value::y_fl) return rd.y_fl();
  else if constexpr (V == Value::r) return rd.r();
  else if constexpr (V == Value::rr) return rd.rr();
  else if constexpr (V == Value::s) return rd.s();
  else return rd.ss();
}

// Steps 3 and 4 of the read rule for a stored key: its flat offset in `array`,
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
