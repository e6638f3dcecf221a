// The reference index built the plain way, for comparison with build_lookup:
// every parameter key checked against every data key, one record built per
// listed entry, the families in build_lookup's order (x, y, r, s, tau, mae).
// Also the helpers that compare its result, printed lines and fault with the
// real index.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cavi.hpp"
#include "faults.hpp"
#include "lookup_functions.hpp"
#include "model_fixture.hpp"
#include "text_escape.hpp"
#include "utility.hpp"

namespace velkora::testing {

// One record's texts in the order of the real LookupRecord roles: the data key, its three guide
// parts, its sample part, the three stored y keys of the guides' genes with that sample, then the
// stored r and s keys. to_literal fills the same order, so the defaulted == compares role by role.
struct LiteralRecord {
  std::array<std::string, 10> roles;  // t gi hj fk l gl hl fl r s
  friend bool operator==(const LiteralRecord&, const LiteralRecord&) = default;
};

// keys[i] is the key whose records are lists[i]. Both grow together in the order of the family's
// own key map (mae has the single key all), and a list may hold the same data key more than once.
struct LiteralFamily {
  std::vector<std::string> keys;
  std::vector<std::vector<LiteralRecord>> lists;
};

// families[i] is family i in run's order, so index 0 is x and 5 is mae. Families built before a
// fault stay filled, but they are compared only when fault is empty.
struct LiteralResult {
  std::string output;
  std::string fault;  // empty when the build completed
  std::array<LiteralFamily, 6> families;
};

// Builds everything from the model's maps with linear scans. For x, r and s, each family key
// triggers a full scan of hash_td, and for y each guide of the key's gene does. m_ is borrowed, so
// the model must outlive the object.
class LiteralLookup {
 public:
  explicit LiteralLookup(const CAVI& m) : m_(m) {}

  // Each phase line is printed before its family is built, so after a fault the output ends with
  // the line of the family that failed; expect_same_as_literal compares this with the real build's
  // output. out_ is moved away, so run is meant to be called once per object.
  LiteralResult run() {
    try {
      say("Extracting references for speed up.\n");
      say("Extracting x values.\n");
      out_.families[0] = x_family();
      say("Extracting y values.\n");
      out_.families[1] = y_family();
      say("Extracting r values.\n");
      out_.families[2] = r_family();
      say("Extracting s values.\n");
      out_.families[3] = s_family();
      say("Extracting tau values.\n");
      out_.families[4] = tau_family();
      say("Extracting mae values.\n");
      out_.families[5] = mae_family();
    } catch (const Fault& e) {
      out_.fault = e.message();
      // An empty message is replaced so that an empty fault always means the build completed.
      // expect_same_as_literal applies the same replacement to the real fault.
      if (out_.fault.empty()) out_.fault = "(empty fault message)";
    }
    return std::move(out_);
  }

 private:
  void say(const char* line) {
    // Phase lines appear only with verbose and debug lines only with debug. The two flags are
    // independent, so either set of lines may be printed alone.
    if (m_.verbose) out_.output += line;
  }
  void debug_line(const char* label, const std::vector<std::string_view>& keys) {
    // Called before the listed keys' records are built, so when a record faults, the debug line of
    // its key has already been printed.
    if (!m_.debug) return;
    out_.output += label;
    append_quoted_list(out_.output, keys);
    out_.output += '\n';
  }

  // find_r_keys (N = 3) and find_s_keys (N = 4) as they read: the exact key,
  // else the first stored key in map order that splits into N parts whose
  // first three are a rearrangement of the names (and whose sample is the
  // sample); a key that does not split faults when the visit reaches it.
  template <std::size_t N, class Map>
  static std::optional<std::string_view> literal_find(const Map& map, std::array<std::string_view, N> names,
                                                      const char* malformed) {
    // An empty map returns no key without validating anything. A non-empty map with no match
    // returns nullopt only after every key has split cleanly.
    if (map.empty()) return std::nullopt;
    std::string candidate(names[0]);
    for (std::size_t i = 1; i < N; ++i) candidate += "_" + std::string(names[i]);
    // Example with N = 3 and names D, A, B: the candidate D_A_B is tried first. If it is absent,
    // the names sort to A, B, D, and the first stored key whose first three parts sort the same,
    // say B_D_A, is returned.
    if (const auto* e = map.find(candidate)) return std::string_view(e->key);
    // names is taken by value, so sorting it leaves the caller's array alone. Only the first three
    // are sorted, so for N = 4 the sample part must match exactly.
    std::sort(names.begin(), names.begin() + 3);
    for (const auto& e : map) {
      auto p = split_exact<N>(e.key);
      // The visit stops at the first match, so a malformed key stored after a matching one never
      // faults here. It faults only when no earlier key matched.
      if (!p) raise_fault(malformed);
      std::sort(p->begin(), p->begin() + 3);
      if (*p == names) return std::string_view(e.key);
    }
    return std::nullopt;
  }

  LiteralRecord record(std::string_view d, const RecordFaultTexts& texts) {
    // The order of checks decides which fault wins: the split, then all three guide-to-gene
    // lookups (an unknown guide faults inside guide_to_gene, as the fault tests show), then the s
    // key, then the r key, then the three y keys. A missing s key therefore hides a missing r key.
    const auto p = split_exact<4>(d);
    if (!p) raise_fault(texts.malformed);
    const auto [a, b, c, l] = *p;
    const std::string& ga = m_.guide_to_gene(a);
    const std::string& gb = m_.guide_to_gene(b);
    const std::string& gc = m_.guide_to_gene(c);
    const auto s = literal_find<4>(m_.hash_s, {ga, gb, gc, l}, "Error find_s_key in utility");
    if (!s) raise_fault(texts.no_s_key);
    const auto r = literal_find<3>(m_.hash_r, {a, b, c}, "Error find_r_key in utility");
    if (!r) raise_fault(texts.no_r_key);
    LiteralRecord rec;
    // Slots 5 to 7 stay empty here and are filled from hash_y below.
    rec.roles = {std::string(d), std::string(a), std::string(b), std::string(c), std::string(l),
                 "", "", "", std::string(*r), std::string(*s)};
    const std::string* genes[] = {&ga, &gb, &gc};
    for (int i = 0; i < 3; ++i) {
      // For data key D_A_B_S2, with D in G2 and A and B in G1, this builds G2_S2, G1_S2 and G1_S2.
      // The stored key is kept rather than the built text, and a missing key faults through
      // raise_missing_key naming hash_y.
      const std::string y = *genes[i] + "_" + std::string(l);
      const auto* e = m_.hash_y.find(y);
      if (e == nullptr) raise_missing_key(y, "hash_y");
      rec.roles[5 + i] = e->key;
    }
    return rec;
  }
  std::vector<LiteralRecord> records(const std::vector<std::string_view>& keys,
                                     const RecordFaultTexts& texts) {
    std::vector<LiteralRecord> list;
    // One record per listed key, in list order. A key listed twice yields two equal records, and
    // the first record that faults ends the whole build.
    for (const std::string_view d : keys) list.push_back(record(d, texts));
    return list;
  }
  // Plain substring search over every data key in map order. Each data key is listed at most once,
  // however often text occurs in it, and an empty text is found in every key.
  std::vector<std::string_view> containing(std::string_view text) const {
    std::vector<std::string_view> list;
    for (const auto& e : m_.hash_td) {
      if (e.key.find(text) != std::string::npos) list.push_back(e.key);
    }
    return list;
  }

  // Every data key split into four parts (else the fault), listed when
  // `take` holds for its parts.
  template <class Take>
  std::vector<std::string_view> selected(const char* malformed, Take take) const {
    // Every data key is split, including ones take would reject, so a malformed key faults even
    // when no family key would list it. The fault comes before take sees that key.
    std::vector<std::string_view> listed;
    for (const auto& e : m_.hash_td) {
      const auto d = split_exact<4>(e.key);
      if (!d) raise_fault(malformed);
      if (take(*d)) listed.push_back(e.key);
    }
    return listed;
  }

  LiteralFamily x_family() {
    static constexpr RecordFaultTexts kTexts{"Error collect_all_x_keys",
                                             "Error find_s_keys in collect_all_x_keys",
                                             "Error find_r_keys in collect_all_x_keys"};
    LiteralFamily f;
    // x keys need not be guides. x key A also lists AB_B_B_S1, and also any data key whose sample
    // contains an A. The key is appended only after its records are built.
    for (const auto& k : m_.hash_x) {
      const auto listed = containing(k.key);
      debug_line("update x : ", listed);
      f.lists.push_back(records(listed, kTexts));
      f.keys.push_back(k.key);
    }
    return f;
  }
  LiteralFamily y_family() {
    static constexpr RecordFaultTexts kTexts{"Error collect_all_keys in collect_all_y_keys",
                                             "Error find_s_keys in collect_all_y_keys",
                                             "Error find_r_keys in collect_all_y_keys"};
    LiteralFamily f;
    for (const auto& k : m_.hash_y) {
      // Only the gene part selects data keys and the sample part is ignored, so G1_S1 and G1_S2
      // get the same list. An unknown gene faults inside gene_to_guides.
      const auto p = split_exact<2>(k.key);
      if (!p) raise_fault("Error collect_all_y_keys.");
      std::vector<std::string_view> listed;
      // Guides are scanned in the gene's stored order and their runs are concatenated without
      // merging, so a data key containing two of the gene's guides is listed twice.
      for (const std::string& g : m_.gene_to_guides((*p)[0])) {
        const auto part = containing(g);
        listed.insert(listed.end(), part.begin(), part.end());
      }
      debug_line("update y : ", listed);
      f.lists.push_back(records(listed, kTexts));
      f.keys.push_back(k.key);
    }
    return f;
  }
  LiteralFamily r_family() {
    static constexpr RecordFaultTexts kTexts{"Error collect_all_keys in collect_all_r_keys",
                                             "Error find_s_keys in collect_all_r_keys",
                                             "Error find_r_keys in collect_all_r_keys"};
    LiteralFamily f;
    for (const auto& k : m_.hash_r) {
      const auto p = split_exact<3>(k.key);
      if (!p) raise_fault("Error collect_all_r_keys");
      // Membership, not counting: r key A_B_D lists A_A_A_S1 and D_A_B_S2 but not A_B_E_S1. Parts
      // are compared whole, so guide AB never matches A.
      const auto in_parts = [&](std::string_view g) {
        return g == (*p)[0] || g == (*p)[1] || g == (*p)[2];
      };
      const auto listed = selected("Error collect_all_r_keys", [&](const auto& d) {
        return in_parts(d[0]) && in_parts(d[1]) && in_parts(d[2]);
      });
      debug_line("update r : ", listed);
      f.lists.push_back(records(listed, kTexts));
      f.keys.push_back(k.key);
    }
    return f;
  }
  LiteralFamily s_family() {
    static constexpr RecordFaultTexts kTexts{"Error collect_all_s_keys",
                                             "Error find_s_keys in collect_all_s_keys",
                                             "Error find_r_keys in collect_all_s_keys"};
    LiteralFamily f;
    for (const auto& k : m_.hash_s) {
      const auto p = split_exact<4>(k.key);
      if (!p) raise_fault("Error collect_all_s_keys");
      // The genes' guides are fetched for all three parts before any data key is split. An unknown
      // gene therefore faults ahead of a malformed data key, and it faults even when hash_td is
      // empty.
      std::vector<std::string> pool;
      for (int i = 0; i < 3; ++i) {
        const TextList& g = m_.gene_to_guides((*p)[i]);
        pool.insert(pool.end(), g.begin(), g.end());
      }
      const auto in_pool = [&](std::string_view g) {
        return std::find(pool.begin(), pool.end(), g) != pool.end();
      };
      const auto listed = selected("Error collect_all_s_keys", [&](const auto& d) {
        // Each guide must belong to one of the three genes (repeats allowed), and the sample must
        // equal the s key's fourth part exactly, not as a substring.
        return in_pool(d[0]) && in_pool(d[1]) && in_pool(d[2]) && d[3] == (*p)[3];
      });
      debug_line("update s : ", listed);
      f.lists.push_back(records(listed, kTexts));
      f.keys.push_back(k.key);
    }
    return f;
  }
  LiteralFamily tau_family() {
    static constexpr RecordFaultTexts kTexts{"Error collect_all_tau_keys",
                                             "Error find_s_keys in collect_all_tau_keys",
                                             "Error find_r_keys in collect_all_tau_keys"};
    LiteralFamily f;
    for (const auto& e : m_.hash_td) {
      // One single-record list per data key, keyed by the data key itself. This is the first
      // family that builds a record for every data key.
      f.lists.push_back({record(e.key, kTexts)});
      f.keys.push_back(e.key);
    }
    return f;
  }
  LiteralFamily mae_family() {
    static constexpr RecordFaultTexts kTexts{"Error collect_all_mae_keys",
                                             "Error find_s_keys in collect_all_mae_keys",
                                             "Error find_r_keys in collect_all_mae_keys"};
    LiteralFamily f;
    // The single key all exists even when hash_td is empty, and then has one empty list.
    f.keys.push_back("all");
    f.lists.emplace_back();
    for (const auto& e : m_.hash_td) f.lists[0].push_back(record(e.key, kTexts));
    return f;
  }

  const CAVI& m_;
  LiteralResult out_;
};

// Fills every array of `in` to the shape already set (zeros, ones for the
// tau arrays).
inline void fill_arrays(ModelInputs& in) {
  // x and r are one-dimensional, while y, s and tau hold nrow times ncol elements. Each copy gives
  // the paired array the same size and contents.
  in.all_x.assign(in.all_x_nrow, 0);
  in.all_xx = in.all_x;
  in.all_y.assign(in.all_y_nrow * in.all_y_ncol, 0);
  in.all_yy = in.all_y;
  in.all_r.assign(in.all_r_nrow, 0);
  in.all_rr = in.all_r;
  in.all_s.assign(in.all_s_nrow * in.all_s_ncol, 0);
  in.all_ss = in.all_s;
  in.all_tau.assign(in.all_tau_nrow * in.all_tau_ncol, 1);
  // alpha, beta and D take tau's shape and its ones.
  in.all_alpha = in.all_beta = in.all_D = in.all_tau;
}

// Gives every array one row per key of its index map (y arrays 4 columns,
// s and tau arrays 1 column), then fills them.
inline void size_arrays(ModelInputs& in) {
  in.all_x_nrow = in.hash_x.size();
  in.all_y_nrow = in.hash_y.size();
  in.all_y_ncol = 4;
  in.all_r_nrow = in.hash_r.size();
  in.all_s_nrow = in.hash_s.size();
  in.all_s_ncol = 1;
  in.all_tau_nrow = in.hash_td.size();
  in.all_tau_ncol = 1;
  fill_arrays(in);
}

inline LiteralRecord to_literal(const LookupRecord& r) {
  LiteralRecord l;
  // Same role order as LiteralRecord, so records compare slot by slot once the views are copied
  // into strings.
  const std::string_view roles[] = {r.t, r.gi, r.hj, r.fk, r.l, r.gl, r.hl, r.fl, r.r, r.s};
  for (int i = 0; i < 10; ++i) l.roles[i] = std::string(roles[i]);
  return l;
}

// The positions checked reads would reach for a record: looked up afresh.
inline WideRecordPositions literal_positions(const CAVI& m, const LookupRecord& r) {
  // Every offset is recomputed from the maps and shapes without using the index, so a wrong stored
  // offset shows up as a mismatch.
  const IndexShapes sh = read_index_shapes(m);
  const auto x = [&](std::string_view k) {
    const auto* e = m.hash_x.find(k);
    // An absent key gives kAbsentKey, a stored value at or past the length gives kOutsideShape,
    // and anything else gives the value itself.
    return e == nullptr ? kAbsentKey : (e->value < sh.x_length ? e->value : kOutsideShape);
  };
  const auto cell = [&](const CellMap& map, std::string_view k, std::uint64_t nrow,
                        std::uint64_t ncol) {
    const auto* e = map.find(k);
    if (e == nullptr) return kAbsentKey;
    // Row and column must each be in range. (0, 1) in a 2 x 1 shape is outside even though the
    // flat offset 1 is below 2, while (1, 0) there gives 1 x 1 + 0 = 1.
    return e->value.row < nrow && e->value.col < ncol ? e->value.row * ncol + e->value.col
                                                      : kOutsideShape;
  };
  WideRecordPositions p{};
  p.t = cell(m.hash_td, r.t, sh.tau_nrow, sh.tau_ncol);
  p.gi = x(r.gi);
  p.hj = x(r.hj);
  p.fk = x(r.fk);
  p.gl = cell(m.hash_y, r.gl, sh.y_nrow, sh.y_ncol);
  p.hl = cell(m.hash_y, r.hl, sh.y_nrow, sh.y_ncol);
  p.fl = cell(m.hash_y, r.fl, sh.y_nrow, sh.y_ncol);
  const auto* re = m.hash_r.find(r.r);
  p.r = re == nullptr ? kAbsentKey : (re->value < sh.r_length ? re->value : kOutsideShape);
  p.s = cell(m.hash_s, r.s, sh.s_nrow, sh.s_ncol);
  // Bit i follows this order: t, gi, hj, fk, gl, hl, fl, r, s. The sample part l has no offset and
  // no bit.
  const std::uint64_t offsets[] = {p.t, p.gi, p.hj, p.fk, p.gl, p.hl, p.fl, p.r, p.s};
  for (int i = 0; i < 9; ++i) {
    if (is_readable(offsets[i])) p.readable |= 1u << i;
  }
  return p;
}

// The positions of record d of either width, with 64-bit offsets.
inline WideRecordPositions wide_positions_of(const Lookup& index, std::size_t d) {
  // Narrow positions are widened so that one comparison covers both layouts.
  return index.wide() ? index.wide_positions[d] : convert_positions<std::uint64_t>(index.positions[d]);
}

// Builds the index of `model` both ways and compares everything a caller
// can observe: printed lines, the fault, and (without a fault) every family's
// keys, lists, records, positions and targets. `context` names the case.
inline void expect_same_as_literal(CAVI& model, const std::string& context) {
  SCOPED_TRACE(context);
  // The literal build runs first, with the model's own flags, and writes only to its own output
  // string. The real build then prints into out.
  const LiteralResult want = LiteralLookup(model).run();
  StringOutput out;
  model.set_output(out);
  std::string fault;
  try {
    model.build_lookup();
  } catch (const Fault& e) {
    fault = e.message();
    if (fault.empty()) fault = "(empty fault message)";
  }
  EXPECT_EQ(out.text(), want.output);
  EXPECT_EQ(fault, want.fault);
  const auto index = model.lookup.read();
  // After a fault nothing may remain, whichever phase failed: every family is absent and the
  // record tables are empty.
  if (!fault.empty()) {
    for (const auto& f : index->families) EXPECT_FALSE(f.has_value());
    EXPECT_TRUE(index->positions.empty() && index->wide_positions.empty() && index->keys.empty());
    return;
  }
  const IndexShapes sh = read_index_shapes(model);
  // Wide offsets are expected only when the shapes need them and there is at least one data key.
  EXPECT_EQ(index->wide(), needs_wide_offsets(sh) && model.hash_td.size() != 0);
  // Exactly one of the two position tables is filled, with one entry per data key.
  ASSERT_EQ(index->positions.size() + index->wide_positions.size(), model.hash_td.size());
  ASSERT_EQ(index->keys.size(), model.hash_td.size());
  for (std::size_t d = 0; d < model.hash_td.size(); ++d) {
    // Each record's texts are looked up afresh through literal_positions and compared with the
    // stored offsets, readable mask included.
    const LookupRecord rec = record_texts(model, *index, static_cast<std::uint32_t>(d));
    const WideRecordPositions p = literal_positions(model, rec);
    const WideRecordPositions q = wide_positions_of(*index, d);
    EXPECT_EQ(std::make_tuple(q.t, q.gi, q.hj, q.fk, q.gl, q.hl, q.fl, q.r, q.s, q.readable),
              std::make_tuple(p.t, p.gi, p.hj, p.fk, p.gl, p.hl, p.fl, p.r, p.s, p.readable))
        << "positions of " << rec.t;
  }
  for (std::size_t f = 0; f < 6; ++f) {
    SCOPED_TRACE(std::string("family ") + std::string(kFamilyLabels[f]));
    ASSERT_TRUE(index->families[f].has_value());
    const FamilyMap& got = *index->families[f];
    const LiteralFamily& exp = want.families[f];
    // The tau family is kept as one record per data key (lookup.hpp).
    EXPECT_EQ(got.per_data_key, static_cast<Family>(f) == Family::tau);
    // Per-data-key families store no keys or targets: key i is data key i, and its target is that
    // record's t offset.
    const auto key_of = [&](std::size_t i) {
      return got.per_data_key ? std::string_view(model.hash_td.entry(i).key) : got.keys[i];
    };
    const auto target_of = [&](std::size_t i) {
      return got.per_data_key ? wide_positions_of(*index, i).t : got.targets[i];
    };
    ASSERT_EQ(got.size(), exp.keys.size());
    if (!got.per_data_key) {
      ASSERT_EQ(got.lists.size(), exp.keys.size());
    }
    for (std::size_t i = 0; i < exp.keys.size(); ++i) {
      EXPECT_EQ(key_of(i), exp.keys[i]);
      const auto list = got.list(i);
      std::vector<LiteralRecord> records;
      // Record indices are turned back into texts, so the order and repeats of the real list are
      // compared with the literal list.
      for (const std::uint32_t e : list) records.push_back(to_literal(record_texts(model, *index, e)));
      EXPECT_EQ(records, exp.lists[i]) << "list of " << exp.keys[i];
    }
    // Targets: where each key's own value sits.
    for (std::size_t i = 0; i < (f == 5 ? 0u : got.size()); ++i) {
      std::uint64_t t = kAbsentKey;
      const std::string_view k = key_of(i);
      switch (static_cast<Family>(f)) {
        case Family::x: {
          // find cannot fail here, because every key came from this same map.
          const auto v = model.hash_x.find(k)->value;
          t = v < sh.x_length ? v : kOutsideShape;
          break;
        }
        case Family::y: {
          const Cell c = model.hash_y.find(k)->value;
          t = c.row < sh.y_nrow && c.col < sh.y_ncol ? c.row * sh.y_ncol + c.col : kOutsideShape;
          break;
        }
        case Family::r: {
          const auto v = model.hash_r.find(k)->value;
          t = v < sh.r_length ? v : kOutsideShape;
          break;
        }
        case Family::s: {
          const Cell c = model.hash_s.find(k)->value;
          t = c.row < sh.s_nrow && c.col < sh.s_ncol ? c.row * sh.s_ncol + c.col : kOutsideShape;
          break;
        }
        case Family::tau: {
          const Cell c = model.hash_td.find(k)->value;
          t = c.row < sh.tau_nrow && c.col < sh.tau_ncol ? c.row * sh.tau_ncol + c.col
                                                         : kOutsideShape;
          break;
        }
        case Family::mae:
          break;
      }
      EXPECT_EQ(target_of(i), t) << "target of " << k;
    }
    // targets hold one entry per key, except for mae and per-data-key families, where they are
    // empty.
    EXPECT_EQ(got.targets.size(), f == 5 || got.per_data_key ? 0u : got.size());
  }
}

}  // namespace velkora::testing
