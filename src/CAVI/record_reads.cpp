// The read rule by texts, and the section guards of the fast reader.
#include "record_reads.hpp"

#include <utility>

#include "faults.hpp"

namespace velkora {
namespace {

struct ArraySlot {
  std::uint32_t bit;
  RwLock<Array> CAVI::*field;
  const double* ArrayViews::*view;
};

// Order in which a section takes its guards.
constexpr ArraySlot kSlots[kArrayCount] = {
    {kArrTau, &CAVI::all_tau, &ArrayViews::tau},       {kArrAlpha, &CAVI::all_alpha, &ArrayViews::alpha},
    {kArrBeta, &CAVI::all_beta, &ArrayViews::beta},    {kArrD, &CAVI::all_D, &ArrayViews::D},
    {kArrX, &CAVI::all_x, &ArrayViews::x},             {kArrXX, &CAVI::all_xx, &ArrayViews::xx},
    {kArrY, &CAVI::all_y, &ArrayViews::y},             {kArrYY, &CAVI::all_yy, &ArrayViews::yy},
    {kArrR, &CAVI::all_r, &ArrayViews::r},             {kArrRR, &CAVI::all_rr, &ArrayViews::rr},
    {kArrS, &CAVI::all_s, &ArrayViews::s},             {kArrSS, &CAVI::all_ss, &ArrayViews::ss},
};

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
  for (const ArraySlot& slot : kSlots) {
    if (((reads_ | writes_) & slot.bit) != 0 && (m_.*slot.field).is_poisoned()) {
      strict_ = true;
      return;
    }
  }
  for (std::size_t i = 0; i < kArrayCount; ++i) {
    const ArraySlot& slot = kSlots[i];
    if ((writes_ & slot.bit) != 0) {
      write_guards_[i].emplace((m_.*slot.field).write());
      views_.*slot.view = (*write_guards_[i])->data();
    } else if ((reads_ & slot.bit) != 0) {
      read_guards_[i].emplace(std::as_const(m_.*slot.field).read());
      views_.*slot.view = (*read_guards_[i])->data();
    }
  }
}

double* HeldArrays::written(ArrayBit array) const noexcept {
  for (std::size_t i = 0; i < kArrayCount; ++i)
    if (kSlots[i].bit == array) return write_guards_[i] ? (*write_guards_[i])->data() : nullptr;
  return nullptr;
}

ArrayViews HeldArrays::views_with(ArrayBit array, const double* data) const noexcept {
  ArrayViews v = views_;
  for (const ArraySlot& slot : kSlots)
    if (slot.bit == array) v.*slot.view = data;
  return v;
}

void HeldArrays::release() noexcept {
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
  return c.row * array.ncol() + c.col;
}

const Array& CheckedReader::hold(const RwLock<Array>& lock) {
  if (held_count_ == kMaxHeld) end_group();  // never reached by the formulas
  held_[held_count_].emplace(lock.read());
  return **held_[held_count_++];
}

double CheckedReader::index(const RwLock<Array>& lock, const IndexMap& map,
                            std::string_view map_name, std::string_view key) {
  const Array& a = hold(lock);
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
