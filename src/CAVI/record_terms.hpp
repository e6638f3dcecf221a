// A family's terms evaluated once per record, in one in-order sweep over the
// index's records on the pool, for the steps whose keys all sum the same
// term of a record: a term depends on the record alone, never on the key it
// is listed under, so within a step that writes nothing its terms read, every
// list holding a record sums the very same value.
//
// - A pair table: each record's numerator and denominator, for the steps
//   that read nothing they store (xx, yy, r, s). A key's sums then fold its
//   list over the stored pairs.
// - A gathered table: each record's numerator taken apart (family_terms.hpp)
//   and its denominator, for the x and y steps, whose keys read what the
//   keys before them stored. A key's numerators are then finished from all_x
//   and all_y as they stand at its turn.
//
// A record whose numerator or denominator cannot be read gets no value, only
// a count: folds over a table with such records test each listed record's
// readable roles again, so that they note the same records as the fold over
// the records themselves.
//
// Cost: one sweep of the records (sequential positions, random r and s
// reads, prefetched) per step; 16 B per record for pairs, 48 B (64 B with
// 64-bit offsets) for gathered terms, in one store that the steps share.
// Thread-safety: the sweeps are called on the calling thread, with the views
// held under read guards; the pool threads write disjoint slots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

#include "family_terms.hpp"
#include "lookup.hpp"
#include "record_reads.hpp"
#include "worker_pool.hpp"

namespace velkora {

struct TermPair {
  double numerator;
  double denominator;
};

// Records per task of a sweep.
inline constexpr std::size_t kSweepBlock = 8192;

// Calls each(j, positions[j], reader) for every record j < n in order, in
// blocks on the pool, prefetching the values of `Arrays`; returns how many
// calls returned false. Calling thread; `each` must not raise.
template <std::uint32_t Arrays, class Positions, class Each>
std::size_t sweep_records(const ArrayViews& views, const Positions* positions, std::size_t n, const Each& each) {
  std::atomic<std::size_t> failed{0};
  const std::size_t blocks = (n + kSweepBlock - 1) / kSweepBlock;
  for_each_index(blocks, [&](std::size_t b) {
    const std::size_t begin = b * kSweepBlock;
    const std::size_t end = begin + kSweepBlock < n ? begin + kSweepBlock : n;
    std::size_t block_failed = 0;
    for (std::size_t j = begin; j < end; ++j) {
      if (j + kValuesAhead < end) prefetch_reads<Arrays>(views, positions[j + kValuesAhead]);
      const Positions& p = positions[j];
      if (!each(j, p, BasicFastReader<Positions>(views, p))) ++block_failed;
    }
    if (block_failed != 0) failed.fetch_add(block_failed, std::memory_order_relaxed);
  });
  return failed.load(std::memory_order_relaxed);
}

inline std::size_t record_count(const Lookup& lookup) noexcept {
  return lookup.wide() ? lookup.wide_positions.size() : lookup.positions.size();
}

// Storage for one per-record table at a time, reused by every step that
// sweeps: a step's table replaces the one before it, so the steps together
// hold no more than the largest table. Grows to the largest size asked for
// and keeps it. Calling thread only (the pool threads write disjoint slots
// of what hold() returns).
class RecordTermStore {
 public:
  // Room for n values of the trivial type T, their contents unspecified;
  // valid until the next call.
  template <class T>
  T* hold(std::size_t n) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>);
    static_assert(alignof(T) <= kAlignment);
    const std::size_t bytes = n * sizeof(T);
    if (bytes > bytes_) grow(bytes);
    T* values = reinterpret_cast<T*>(data_.get());
    std::uninitialized_default_construct_n(values, n);  // no writes: T is trivial
    return values;
  }

 private:
  // Large stores are laid out on huge pages where the system grants them:
  // the folds read the tables at scattered records, and with small pages
  // nearly every read misses the address translation cache too.
  static constexpr std::size_t kAlignment = 64;
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;
  void grow(std::size_t bytes);

  struct Release {
    Release() noexcept : alignment(kAlignment) {}
    explicit Release(std::size_t a) noexcept : alignment(a) {}
    void operator()(std::byte* p) const noexcept { ::operator delete(p, std::align_val_t{alignment}); }
    std::size_t alignment;
  };
  std::unique_ptr<std::byte, Release> data_;
  std::size_t bytes_ = 0;
};

// Each record's numerator and denominator under one family's terms, by
// record number, in the store the sweep was given.
struct PairTable {
  const TermPair* pairs = nullptr;
  std::size_t unreadable = 0;  // records without one of the two
};

// The pair table of `Terms` for every record of `lookup`. Calling thread.
template <class Terms>
PairTable sweep_pairs(const ArrayViews& views, const Lookup& lookup, RecordTermStore& store) {
  const std::size_t n = record_count(lookup);
  TermPair* pairs = store.hold<TermPair>(n);
  const std::size_t unreadable = with_positions(lookup, [&](const auto* positions) {
    return sweep_records<Terms::kArrays>(views, positions, n, [pairs](std::size_t j, const auto& p, const auto& rd) {
      const bool num = (p.readable & Terms::kNumeratorRoles) == Terms::kNumeratorRoles;
      const bool den = (p.readable & Terms::kDenominatorRoles) == Terms::kDenominatorRoles;
      if (num) pairs[j].numerator = Terms::numerator(rd);
      if (den) pairs[j].denominator = Terms::denominator(rd);
      return num && den;
    });
  });
  return {pairs, unreadable};
}

// Each record's numerator taken apart, and its denominator, at the index's
// offset width, in the store the sweep was given.
struct GatheredTable {
  bool wide = false;
  const void* terms_ = nullptr;  // GatheredTerm<uint64_t> when wide, else GatheredTerm<uint32_t>
  std::size_t unreadable = 0;    // records without their numerator or denominator

  template <class Offset>
  const GatheredTerm<Offset>* terms() const noexcept {
    return static_cast<const GatheredTerm<Offset>*>(terms_);
  }
};

// The gathered table of `Terms` for every record of `lookup`; `views` need
// not hold all_x nor all_y, which the gathered terms do not read. Calling
// thread.
template <class Terms>
GatheredTable sweep_gathered(const ArrayViews& views, const Lookup& lookup, RecordTermStore& store) {
  const std::size_t n = record_count(lookup);
  GatheredTable table;
  table.wide = lookup.wide();
  const auto fill = [&](const auto* positions) {
    using Offset = typename std::remove_cvref_t<decltype(*positions)>::OffsetType;
    GatheredTerm<Offset>* out = store.hold<GatheredTerm<Offset>>(n);
    table.terms_ = out;
    return sweep_records<Terms::kArrays & ~(kArrX | kArrY)>(
        views, positions, n, [out](std::size_t j, const auto& p, const auto& rd) {
          const bool num = (p.readable & Terms::kNumeratorRoles) == Terms::kNumeratorRoles;
          const bool den = (p.readable & Terms::kDenominatorRoles) == Terms::kDenominatorRoles;
          if (num) out[j] = Terms::gather(p, rd);
          if (den) out[j].denominator = Terms::denominator(rd);
          return num && den;
        });
  };
  table.unreadable = table.wide ? fill(lookup.wide_positions.data()) : fill(lookup.positions.data());
  return table;
}

}  // namespace velkora
