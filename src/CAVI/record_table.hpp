// RecordTable: the record of every data key of the reference index, built
// once and shared by every list that holds it: the flat offsets read through
// its roles, resolved against the shapes of the arrays, and where its r and s
// keys stand in their maps. Also the offset helpers, the shapes those offsets
// are checked against, and record_texts, which finds a record's ten texts
// again when a fault message or a read by texts needs them.
//
// Cost: the table first numbers the names of the stored r, s and y keys and
// of the guides of both name maps, and indexes the stored keys by name
// numbers (one split per stored key, whose numbers it keeps as the r and s
// keys' integer forms for their collectors). Every data key is then split
// once into its integer form (its guides' and sample's numbers), and a
// record built ahead from it takes integer probes for its s key and three y
// keys; consecutive data keys of one guide triple share the look-ups that
// depend on the guides alone (genes, r key, x positions). A record left to
// the text path takes one split and the same look-ups by text. The table
// holds 48 bytes per data key (40 of positions with 32-bit offsets, 80 with
// 64-bit ones, and 8 of r and s key positions), allocated unwritten and
// first written by the worker that builds the record, and 20 more for the
// integer forms until they are let go; the key indexes are let go once
// every record is built.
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
#include <utility>
#include <vector>

#include "lookup.hpp"
#include "utility.hpp"

namespace velkora {

class CAVI;
struct Cell;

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

  // Builds the record of data key `d` unless it is built already. Checks,
  // in this order: the split into four parts (texts.malformed), the gene of
  // each guide ("Failed to map guide to gene"), the s key
  // (texts.no_s_key), the r key (texts.no_r_key), the y key of each guide's
  // gene in the sample (the missing-entry fault).
  void build_record(std::uint32_t d, const RecordFaultTexts& texts) {
    if (!all_built_ && !built_[d]) build(d, texts, memo_);
  }
  // collect_all_keys, the record builder the collectors share: builds the
  // records of a list, in list order; the first fault ends it.
  void collect_all_keys(std::span<const std::uint32_t> list, const RecordFaultTexts& texts);

  // Builds ahead every record whose checks all pass, in parallel on the
  // worker pool (a record depends on its data key alone, so the result is
  // that of building them one by one), from the data keys' integer forms.
  // A record that fails a check, or whose guide's gene holds "_" (only its
  // text finds its keys), is left for build_record, which builds it from
  // the texts and raises its fault where the collector first lists it.
  // Prints nothing and raises nothing. When every record is built it
  // releases the indexes the builder searches by, which are then unused.
  void build_ahead();

  // Whether the record of data key `d` is built.
  bool built(std::uint32_t d) const noexcept { return all_built_ || built_[d] != 0; }

  // The names of the parts of the stored r, s and y keys, of the guides of
  // guide_to_gene_map and of the genes' guide lists, numbered in order of
  // first sight. Kept while the table lives.
  const NameIds& names() const noexcept { return names_; }
  // The integer form of every data key in names(), by position in hash_td;
  // made on the first call, in parallel on the worker pool, and kept until
  // release_data_key_forms (20 bytes per data key). Calling thread only.
  const std::vector<DataKeyForm>& data_key_forms();
  // Lets the forms go; a later data_key_forms makes them again.
  void release_data_key_forms() noexcept {
    std::vector<DataKeyForm>().swap(forms_);
    have_forms_ = false;
  }
  // The numbers in names() of the parts of every stored r key (three) and s
  // key (four), by position in hash_r or hash_s (kNoName first for a key
  // that does not split into as many parts, the rest then unset): the keys'
  // integer forms, from the finders' one split per key. Each taken once, by
  // its collector.
  UninitializedVector<std::array<std::uint32_t, 3>> take_r_key_forms() noexcept { return std::move(r_key_forms_); }
  UninitializedVector<std::array<std::uint32_t, 4>> take_s_key_forms() noexcept { return std::move(s_key_forms_); }

  // The finished table, moved into `lookup` once every family is built:
  // `positions` when the offsets are 32-bit, else `wide_positions`.
  UninitializedVector<RecordPositions> positions;
  UninitializedVector<WideRecordPositions> wide_positions;
  UninitializedVector<RecordKeys> keys;

 private:
  // What the last record built by one thread took from its guides alone.
  struct GuideMemo {
    bool valid = false;
    std::array<std::string_view, 3> guides;  // by text (build) or
    std::array<std::uint32_t, 3> guide_ids{};  // by number (build_from_form)
    std::array<const std::string*, 3> genes{};
    std::optional<std::array<std::uint32_t, 3>> gene_ids;  // none when a gene holds "_"
    std::size_t r = 0;                                      // position in hash_r
    std::uint64_t r_offset = kAbsentKey;
    std::array<std::uint64_t, 3> x_offsets{};
  };

  // The record builder on texts: each failed check raises its fault. Its
  // phases, in the order of the checks: the genes of the guides (and their
  // name numbers), the s key, the r key and x offsets of the guides, the y
  // offsets; then the store of the finished record.
  void build(std::uint32_t d, const RecordFaultTexts& texts, GuideMemo& g);
  void take_genes(const std::array<std::string_view, 3>& guides, GuideMemo& g) const;
  std::size_t find_s_key(const GuideMemo& g, std::string_view sample, std::uint32_t sample_id,
                         const RecordFaultTexts& texts) const;
  void take_guide_keys(const std::array<std::string_view, 3>& guides, const RecordFaultTexts& texts,
                       GuideMemo& g) const;
  void take_y_offsets(const GuideMemo& g, std::string_view sample, std::uint32_t sample_id,
                      WideRecordPositions& pos) const;
  // The positions of the data key's cell `t` and of what depends on its
  // guides alone (x, r), from the memo.
  WideRecordPositions guide_positions(const Cell& t, const GuideMemo& g) const noexcept;
  // Stores the record with s key `s` and the memo's r key; the memo is then
  // valid for the record's guides.
  void store(std::uint32_t d, WideRecordPositions pos, GuideMemo& g, std::size_t s);
  // The record builder on the integer form `f` of data key `d`, for the
  // records whose checks all pass; false leaves the record unbuilt. The same
  // record as build, from number look-ups alone.
  bool build_from_form(std::uint32_t d, const DataKeyForm& f, GuideMemo& g);
  // Position in hash_y of the key gene "_" sample, or npos.
  std::size_t y_position(const std::string& gene, std::uint32_t gene_id, bool by_id,
                         std::string_view sample, std::uint32_t sample_id) const;

  const CAVI& m_;
  IndexShapes shapes_;
  std::vector<std::uint8_t> built_;
  bool all_built_ = false;  // every record is built: the collectors' lists need no check
  // What a guide (by its number in names_) maps to in guide_to_gene_map.
  struct GuideGene {
    const std::string* gene = nullptr;  // none: the guide is not a key of the map
    std::uint32_t gene_id = kNoName;    // the gene's number in names_
    bool by_id = false;                 // false: the gene holds "_"
  };

  NameIds names_;  // see names()
  std::vector<GuideGene> guide_genes_;  // by guide number
  std::vector<DataKeyForm> forms_;
  UninitializedVector<std::array<std::uint32_t, 3>> r_key_forms_;
  UninitializedVector<std::array<std::uint32_t, 4>> s_key_forms_;
  bool have_forms_ = false;
  KeyFinder<3> r_finder_;  // find_r_keys by name numbers
  KeyFinder<4> s_finder_;  // find_s_keys by name numbers
  IdTupleTable<2> y_keys_;  // (gene, sample) -> position in hash_y, for y keys of two parts
  GuideMemo memo_;          // of the records built on the calling thread
};

}  // namespace velkora
