// RecordTable: the record of every data key of the reference index, built
// once and shared by every list that holds it: the flat offsets read through
// its roles, resolved against the shapes of the arrays, and where its r and s
// keys stand in their maps. Also the offset helpers, the shapes those offsets
// are checked against, and record_texts, which finds a record's ten texts
// again when a fault message or a read by texts needs them.
//
// Cost: the table first numbers the names of the stored r, s and y keys and
// indexes those keys by name numbers (one split per stored key). A record
// then takes one split of its data key, one probe for its sample's number
// and integer probes for its s key and three y keys; consecutive data keys of
// one guide triple share the look-ups that depend on the guides alone (genes,
// r key, x positions). The table holds 48 bytes per data key (40 of
// positions with 32-bit offsets, 80 with 64-bit ones, and 8 of r and s key
// positions), allocated unwritten and first written by the worker that
// builds the record; the name indexes are let go once every record is built.
//
// Thread-safety: built on the calling thread inside build_lookup, except
// that build_ahead spreads the records over the worker pool (each record is
// written by one worker, and the indexes are only read then). It takes no
// lock except the read guards of the shapes, in read_index_shapes.
// record_texts only reads the model's maps and the index: any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lookup.hpp"
#include "utility.hpp"

namespace velkora {

class CAVI;

// The texts a collector hands to the record builder for its three checks.
struct RecordFaultTexts {
  const char* malformed;  // the data key does not split into four parts
  const char* no_s_key;   // find_s_keys finds none
  const char* no_r_key;   // find_r_keys finds none
};

// Shapes of the arrays read through the roles of a record, read once under
// their read guards. x and r are one-dimensional (length); the others have
// rows and columns. all_xx, all_yy, all_rr, all_ss and the tau arrays share
// the shape of all_x, all_y, all_r, all_s and all_tau.
struct IndexShapes {
  std::uint64_t x_length = 0;
  std::uint64_t y_nrow = 0, y_ncol = 0;
  std::uint64_t r_length = 0;
  std::uint64_t s_nrow = 0, s_ncol = 0;
  std::uint64_t tau_nrow = 0, tau_ncol = 0;
};
IndexShapes read_index_shapes(const CAVI& m);

// Flat offset of an index in a one-dimensional array, or kOutsideShape.
inline std::uint64_t offset_1d(std::uint64_t index, std::uint64_t length) noexcept {
  return index < length ? index : kOutsideShape;
}
// Flat row-major offset of (row, col), or kOutsideShape when either lies
// outside the shape (even if the flat offset would fit).
inline std::uint64_t offset_2d(std::uint64_t row, std::uint64_t col, std::uint64_t nrow,
                               std::uint64_t ncol) noexcept {
  return row < nrow && col < ncol ? row * ncol + col : kOutsideShape;
}

// True when some array read through a record has too many elements for its
// offsets and markers to fit 32 bits.
bool needs_wide_offsets(const IndexShapes& shapes) noexcept;

// The ten texts of record `d` of `lookup` (an index of `m`): those the
// record builder finds for data key d (views of the model's stored keys and
// sub-ranges of the data key). The record must be built. Cost: a split and
// four hash look-ups.
LookupRecord record_texts(const CAVI& m, const Lookup& lookup, std::uint32_t d);

// The records under construction, one slot per data key (its position in
// hash_td). The slots are allocated unwritten; a record's slot is written
// when it is built.
class RecordTable {
 public:
  // `wide`: 64-bit offsets (WideRecordPositions) instead of 32-bit ones;
  // needs_wide_offsets(shapes) must imply it.
  RecordTable(const CAVI& m, IndexShapes shapes, bool wide);
  RecordTable(const CAVI& m, IndexShapes shapes) : RecordTable(m, shapes, needs_wide_offsets(shapes)) {}

  const CAVI& model() const noexcept { return m_; }
  const IndexShapes& shapes() const noexcept { return shapes_; }

  // collect_all_keys: builds the record of data key `d` unless it is built
  // already. Checks, in this order: the split into four parts
  // (texts.malformed), the gene of each guide ("Failed to map guide to
  // gene"), the s key (texts.no_s_key), the r key (texts.no_r_key), the y
  // key of each guide's gene in the sample (the missing-entry fault).
  void collect_all_keys(std::uint32_t d, const RecordFaultTexts& texts) {
    if (!all_built_ && !built_[d]) build<true>(d, &texts, memo_);
  }
  // Builds the records of a list, in list order; the first fault ends it.
  void collect_all_keys(std::span<const std::uint32_t> list, const RecordFaultTexts& texts);

  // Builds ahead every record whose checks all pass, in parallel on the
  // worker pool (a record depends on its data key alone, so the result is
  // that of building them one by one). A record that fails a check is left
  // for collect_all_keys, which raises its fault where the collector first
  // lists it. Prints nothing and raises nothing. When every record is built
  // it releases the indexes the builder searches by, which are then unused.
  void build_ahead();

  // The finished table, moved into `lookup` once every family is built:
  // `positions` when the offsets are 32-bit, else `wide_positions`.
  UninitializedVector<RecordPositions> positions;
  UninitializedVector<WideRecordPositions> wide_positions;
  UninitializedVector<RecordKeys> keys;

 private:
  // What the last record built by one thread took from its guides alone.
  struct GuideMemo {
    bool valid = false;
    std::array<std::string_view, 3> guides;
    std::array<const std::string*, 3> genes{};
    std::optional<std::array<std::uint32_t, 3>> gene_ids;  // none when a gene holds "_"
    std::size_t r = 0;                                      // position in hash_r
    std::uint64_t r_offset = kAbsentKey;
    std::array<std::uint64_t, 3> x_offsets{};
  };

  // The record builder; kRaise: each failed check raises its fault, else
  // it returns false, leaving the record unbuilt.
  template <bool kRaise>
  bool build(std::uint32_t d, const RecordFaultTexts* texts, GuideMemo& g);
  // Position in hash_y of the key gene "_" sample, or npos.
  std::size_t y_position(const std::string& gene, std::uint32_t gene_id, bool by_id,
                         std::string_view sample, std::uint32_t sample_id) const;

  const CAVI& m_;
  IndexShapes shapes_;
  std::vector<std::uint8_t> built_;
  bool all_built_ = false;  // every record is built: the collectors' lists need no check
  NameIds names_;          // names of the parts of the stored r, s and y keys
  KeyFinder<3> r_finder_;  // find_r_keys by name numbers
  KeyFinder<4> s_finder_;  // find_s_keys by name numbers
  IdTupleTable<2> y_keys_;  // (gene, sample) -> position in hash_y, for y keys of two parts
  GuideMemo memo_;          // of the records built on the calling thread
};

}  // namespace velkora
