// Checked reads by texts, and the section guards of the fast reader.
#include "record_reads.hpp"

#include <array>
#include <utility>

#include "faults.hpp"

namespace velkora {
namespace {

// The field of each slot: slot i holds the array of bit 1 << i, so a
// section takes its guards in the order of the bits.
constexpr std::array<RwLock<Array> CAVI::*, kArrayCount> kSlotFields = [] {
  // Slots start null; each entry of kModelArrays fills the slot of its bit, e.g. bit 1 << 3 lands
  // in slot 3.
  std::array<RwLock<Array> CAVI::*, kArrayCount> fields{};
  for (const ModelArray& a : kModelArrays) fields[array_slot(a.bit)] = a.field;
  return fields;
}();

}  // namespace

HeldArrays::HeldArrays(const CAVI& m, std::uint32_t reads)
    // No write guard is ever taken through this constructor.
    : HeldArrays(const_cast<CAVI&>(m), reads, 0) {}

HeldArrays::HeldArrays(CAVI& m, std::uint32_t reads, std::uint32_t writes)
    : m_(m), reads_(reads & ~writes), writes_(writes) {
  acquire();
}

void HeldArrays::acquire() {
  strict_ = false;
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    // Poison is checked for every requested array before any guard is taken, so a strict section
    // holds no guards at all.
    if (((reads_ | writes_) & (1u << i)) != 0 && (m_.*kSlotFields[i]).is_poisoned()) {
      strict_ = true;
      return;
    }
  }
  // Guards are taken in increasing slot order, and each view points into the storage its guard
  // protects.
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    RwLock<Array>& lock = m_.*kSlotFields[i];
    if ((writes_ & (1u << i)) != 0) {
      write_guards_[i].emplace(lock.write());
      views_.data[i] = (*write_guards_[i])->data();
    } else if ((reads_ & (1u << i)) != 0) {
      read_guards_[i].emplace(std::as_const(lock).read());
      views_.data[i] = (*read_guards_[i])->data();
    }
  }
}

double* HeldArrays::written(ArrayBit array) const noexcept {
  const auto& guard = write_guards_[array_slot(array)];
  // Null when the array is not held for writing, including after release() or when strict.
  return guard ? (*guard)->data() : nullptr;
}

ArrayViews HeldArrays::views_with(ArrayBit array, const double* data) const noexcept {
  ArrayViews v = views_;
  v.data[array_slot(array)] = data;
  return v;
}

void HeldArrays::release() noexcept {
  // Guards go in reverse slot order, the last taken first, and the views are cleared so none
  // outlives its guard.
  for (std::size_t i = kArrayCount; i-- > 0;) {
    write_guards_[i].reset();
    read_guards_[i].reset();
  }
  views_ = ArrayViews{};
}

std::uint64_t resolve_index(const IndexMap& map, std::string_view map_name, std::string_view key,
                            const Array& array, std::string_view array_name) {
  const auto* e = map.find(key);
  if (e == nullptr) raise_missing_key(key, map_name);
  if (e->value >= array.nrow()) raise_outside_1d(array_name, e->value, array.nrow());
  return e->value;
}

std::uint64_t resolve_cell(const CellMap& map, std::string_view map_name, std::string_view key,
                           const Array& array, std::string_view array_name) {
  const auto* e = map.find(key);
  if (e == nullptr) raise_missing_key(key, map_name);
  const Cell c = e->value;
  if (c.row >= array.nrow() || c.col >= array.ncol())
    raise_outside_2d(array_name, c.row, c.col, array.nrow(), array.ncol());
  // Row-major offset: row 2, column 3 of an array with 5 columns gives 2 * 5 + 3 = 13.
  return c.row * array.ncol() + c.col;
}

const Array& CheckedReader::hold(const RwLock<Array>& lock) {
  if (held_count_ == kMaxHeld) end_group();  // never reached by the formulas
  // The guard stays in held_ until end_group, so the returned reference stays valid while index or
  // cell reads through it.
  held_[held_count_].emplace(lock.read());
  return **held_[held_count_++];
}

double CheckedReader::index(const RwLock<Array>& lock, const IndexMap& map,
                            std::string_view map_name, std::string_view key) {
  const Array& a = hold(lock);
  // The lock's own name labels the array in any outside-the-shape fault.
  return a[resolve_index(map, map_name, key, a, lock.name())];
}

double CheckedReader::cell(const RwLock<Array>& lock, const CellMap& map, std::string_view map_name,
                           std::string_view key) {
  const Array& a = hold(lock);
  return a[resolve_cell(map, map_name, key, a, lock.name())];
}

void CheckedReader::end_group() noexcept {
  while (held_count_ > 0) held_[--held_count_].reset();
}

}  // namespace velkora
