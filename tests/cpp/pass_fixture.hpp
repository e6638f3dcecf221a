// Fixtures for the pass tests: a reference index built by hand (records of
// chosen data keys, positions resolved from the model's maps, families with
// any lists), a one-record model with chosen values, a small random screen, and
// a scoped thread setting of the pool.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <unordered_map>
#include <vector>

#include "cavi.hpp"
#include "lookup.hpp"
#include "model_fixture.hpp"
#include "record_table.hpp"
#include "utility.hpp"
#include "worker_pool.hpp"

namespace velkora::testing {

inline std::uint64_t offset_of(const IndexMap& map, std::string_view key, const Array& a) {
  const auto* e = map.find(key);
  if (e == nullptr) return kAbsentKey;
  return e->value < a.nrow() ? e->value : kOutsideShape;
}

inline std::uint64_t offset_of(const CellMap& map, std::string_view key, const Array& a) {
  const auto* e = map.find(key);
  if (e == nullptr) return kAbsentKey;
  const Cell c = e->value;
  return c.row < a.nrow() && c.col < a.ncol() ? c.row * a.ncol() + c.col : kOutsideShape;
}

// The positions of a record as the index resolves them.
inline RecordPositions resolve_positions(const CAVI& m, const LookupRecord& r) {
  WideRecordPositions p{};
  p.t = offset_of(m.hash_td, r.t, *m.all_tau.read());
  p.gi = offset_of(m.hash_x, r.gi, *m.all_x.read());
  p.hj = offset_of(m.hash_x, r.hj, *m.all_x.read());
  p.fk = offset_of(m.hash_x, r.fk, *m.all_x.read());
  p.gl = offset_of(m.hash_y, r.gl, *m.all_y.read());
  p.hl = offset_of(m.hash_y, r.hl, *m.all_y.read());
  p.fl = offset_of(m.hash_y, r.fl, *m.all_y.read());
  p.r = offset_of(m.hash_r, r.r, *m.all_r.read());
  p.s = offset_of(m.hash_s, r.s, *m.all_s.read());
  const std::pair<std::uint64_t, RoleBit> roles[] = {
      {p.t, kRoleT},   {p.gi, kRoleGi}, {p.hj, kRoleHj}, {p.fk, kRoleFk}, {p.gl, kRoleGl},
      {p.hl, kRoleHl}, {p.fl, kRoleFl}, {p.r, kRoleR},   {p.s, kRoleS}};
  for (const auto& [offset, bit] : roles)
    if (is_readable(offset)) p.readable |= bit;
  return convert_positions<std::uint32_t>(p);
}

// A reference index put together by hand: its records are built as
// build_lookup builds them (record d belongs to the data key at position d of
// hash_td, and record_texts finds its texts again), its families hold any
// keys and lists. Owns the texts of the family keys, so it must outlive
// every use of the model's index.
class HandLookup {
 public:
  explicit HandLookup(const CAVI& m) : m_(m) {
    lookup_.positions.resize(m.hash_td.size(), RecordPositions{});
    lookup_.keys.resize(m.hash_td.size(), RecordKeys{});
  }

  // The record of data key a_b_c_l: the genes of its guides from
  // guide_to_gene_map, the r key and the s key as find_r_keys and
  // find_s_keys find them, its positions resolved from its texts. Returns its
  // number, the data key's position in hash_td.
  std::uint32_t add_record(std::string_view data_key) {
    const std::size_t d = m_.hash_td.position(data_key);
    const auto parts = split_exact<4>(data_key);
    EXPECT_TRUE(d != CellMap::npos && parts.has_value()) << data_key;
    if (d == CellMap::npos || !parts) return 0;
    const auto& [a, b, c, l] = *parts;
    const std::string ga = gene(a), gb = gene(b), gc = gene(c);
    const auto r = m_.find_r_keys(a, b, c);
    const auto s = m_.find_s_keys(ga, gb, gc, l);
    bool complete = r.has_value() && s.has_value();
    for (const std::string& g : {ga, gb, gc}) complete = complete && m_.hash_y.find(join_key({g, l})) != nullptr;
    EXPECT_TRUE(complete) << data_key << ": every gene, y key, r key and s key must be stored";
    if (!complete) return static_cast<std::uint32_t>(d);
    lookup_.keys[d] = {static_cast<std::uint32_t>(m_.hash_r.position(*r)),
                       static_cast<std::uint32_t>(m_.hash_s.position(*s))};
    lookup_.positions[d] = resolve_positions(m_, record_texts(m_, lookup_, static_cast<std::uint32_t>(d)));
    return static_cast<std::uint32_t>(d);
  }

  // Replaces family `f` with these keys and lists of record numbers.
  void set_family(Family f, const std::vector<std::pair<std::string, std::vector<std::uint32_t>>>& keys) {
    FamilyMap fam;
    for (const auto& [key, list] : keys) {
      fam.keys.push_back(text(key));
      fam.lists.push_back({fam.entries.size(), list.size()});
      fam.entries.insert(fam.entries.end(), list.begin(), list.end());
      if (f != Family::mae) fam.targets.push_back(target_of(f, key));
    }
    lookup_.families[static_cast<std::size_t>(f)] = std::move(fam);
  }

  // Every family from the model's maps: one record per data key (in map
  // order; the first `data_keys` of them); an x key lists the records naming
  // it as a guide, a y key those naming a guide of its gene (once per guide),
  // an r or s key those whose r or s text it is, "tau" one record per data
  // key, "mae" all records.
  void add_screen_families(std::size_t data_keys = static_cast<std::size_t>(-1)) {
    std::vector<std::uint32_t> all;
    for (std::size_t d = 0; d < m_.hash_td.size() && d < data_keys; ++d)
      all.push_back(add_record(m_.hash_td.entry(d).key));
    std::vector<LookupRecord> records;
    for (std::uint32_t r : all) records.push_back(record(r));
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> x, y, r, s, tau;
    // The records naming each guide, and those of each r and s text, in
    // record order (a record naming a guide twice is listed once).
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> by_guide, by_r, by_s;
    for (std::size_t i = 0; i < all.size(); ++i) {
      const LookupRecord& rec = records[i];
      by_guide[rec.gi].push_back(all[i]);
      if (rec.hj != rec.gi) by_guide[rec.hj].push_back(all[i]);
      if (rec.fk != rec.gi && rec.fk != rec.hj) by_guide[rec.fk].push_back(all[i]);
      by_r[rec.r].push_back(all[i]);
      by_s[rec.s].push_back(all[i]);
    }
    const auto listed = [](auto& by, std::string_view key) {
      const auto it = by.find(key);
      return it == by.end() ? std::vector<std::uint32_t>{} : it->second;
    };
    for (const auto& e : m_.hash_x) x.emplace_back(e.key, listed(by_guide, e.key));
    for (const auto& e : m_.hash_y) {
      const auto parts = split_exact<2>(e.key);
      std::vector<std::uint32_t> list;
      if (const auto* guides = m_.gene_to_guide_map.find((*parts)[0])) {
        for (const std::string& g : guides->value) {
          const auto more = listed(by_guide, g);
          list.insert(list.end(), more.begin(), more.end());
        }
      }
      y.emplace_back(e.key, list);
    }
    for (const auto& e : m_.hash_r) r.emplace_back(e.key, listed(by_r, e.key));
    for (const auto& e : m_.hash_s) s.emplace_back(e.key, listed(by_s, e.key));
    for (std::uint32_t rec : all) tau.emplace_back(std::string(record(rec).t), std::vector<std::uint32_t>{rec});
    set_family(Family::x, x);
    set_family(Family::y, y);
    set_family(Family::r, r);
    set_family(Family::s, s);
    set_family(Family::tau, tau);
    set_family(Family::mae, {{"all", all}});
  }

  // Families not set are stored empty (as build_lookup would store them).
  void install(CAVI& m) {
    Lookup copy = lookup_;
    for (auto& f : copy.families)
      if (!f) f.emplace();
    *m.lookup.write() = std::move(copy);
  }

  const Lookup& lookup() const noexcept { return lookup_; }
  // The texts of record i, as the steps find them again.
  LookupRecord record(std::uint32_t i) const { return record_texts(m_, lookup_, i); }

 private:
  std::string_view text(std::string_view t) { return texts_.emplace_back(t); }
  std::string gene(std::string_view guide) const {
    const auto* e = m_.guide_to_gene_map.find(guide);
    return e ? e->value : std::string(guide);
  }
  std::uint64_t target_of(Family f, std::string_view key) const {
    switch (f) {
      case Family::x: return offset_of(m_.hash_x, key, *m_.all_x.read());
      case Family::y: return offset_of(m_.hash_y, key, *m_.all_y.read());
      case Family::r: return offset_of(m_.hash_r, key, *m_.all_r.read());
      case Family::s: return offset_of(m_.hash_s, key, *m_.all_s.read());
      case Family::tau: return offset_of(m_.hash_td, key, *m_.all_tau.read());
      case Family::mae: break;
    }
    return kAbsentKey;
  }

  const CAVI& m_;
  std::deque<std::string> texts_;
  Lookup lookup_;
};

// Values of the one record of `one_record_inputs`: data key g_h_f_S, guides
// g, h, f of genes G, H, F, y keys G_S, H_S, F_S, r key g_h_f, s key G_H_F_S.
struct RecordValues {
  double tau = 1, alpha = 1, beta = 1, D = 0;
  double x_gi = 0, x_hj = 0, x_fk = 0, xx_gi = 0, xx_hj = 0, xx_fk = 0;
  double y_gl = 0, y_hl = 0, y_fl = 0, yy_gl = 0, yy_hl = 0, yy_fl = 0;
  double r = 0, rr = 0, s = 0, ss = 0;
};

inline constexpr const char* kOneKey = "g_h_f_S";

inline ModelInputs one_record_inputs(const RecordValues& v) {
  ModelInputs in;
  in.guide_to_gene_map = {{"g", "G"}, {"h", "H"}, {"f", "F"}};
  in.gene_to_guide_map = {{"G", {"g"}}, {"H", {"h"}}, {"F", {"f"}}};
  in.hash_x = {{"g", 0}, {"h", 1}, {"f", 2}};
  in.all_x = {v.x_gi, v.x_hj, v.x_fk};
  in.all_xx = {v.xx_gi, v.xx_hj, v.xx_fk};
  in.all_x_nrow = 3;
  in.hash_y = {{"G_S", {0, 0}}, {"H_S", {0, 1}}, {"F_S", {0, 2}}};
  in.all_y = {v.y_gl, v.y_hl, v.y_fl};
  in.all_yy = {v.yy_gl, v.yy_hl, v.yy_fl};
  in.all_y_nrow = 1;
  in.all_y_ncol = 3;
  in.hash_r = {{"g_h_f", 0}};
  in.all_r = {v.r};
  in.all_rr = {v.rr};
  in.all_r_nrow = 1;
  in.hash_s = {{"G_H_F_S", {0, 0}}};
  in.all_s = {v.s};
  in.all_ss = {v.ss};
  in.all_s_nrow = in.all_s_ncol = 1;
  in.hash_td = {{kOneKey, {0, 0}}};
  in.all_tau = {v.tau};
  in.all_alpha = {v.alpha};
  in.all_beta = {v.beta};
  in.all_D = {v.D};
  in.all_tau_nrow = in.all_tau_ncol = 1;
  return in;
}

// The worked example of the terms: x_numerator 36, x_denominator 10.
inline RecordValues worked_example() {
  RecordValues v;
  v.tau = 2, v.y_gl = 3, v.D = 10, v.x_hj = 1, v.y_hl = 2, v.x_fk = 1, v.y_fl = 1, v.r = 1, v.s = 1;
  v.x_gi = 3, v.yy_gl = 5, v.xx_gi = 7, v.ss = 11, v.rr = 13;
  return v;
}

// tau_beta's one-line formula over the values, summed left to right.
inline double beta_by_formula(const RecordValues& v) {
  double b = v.beta;
  b = b + (0.5 * v.D) * (0.5 * v.D);
  b = b - (v.D * v.x_gi) * v.y_gl;
  b = b - (v.D * v.x_hj) * v.y_hl;
  b = b - (v.D * v.x_fk) * v.y_fl;
  b = b - (v.D * v.r) * v.s;
  b = b + v.xx_gi * v.yy_gl;
  b = b + ((v.x_gi * v.y_gl) * v.x_hj) * v.y_hl;
  b = b + ((v.x_gi * v.y_gl) * v.x_fk) * v.y_fl;
  b = b + (((v.x_gi + v.x_gi) * v.y_gl) * v.r) * v.s;
  b = b + (0.5 * v.xx_hj) * v.yy_hl;
  b = b + ((v.x_hj * v.y_hl) * v.x_fk) * v.y_fl;
  b = b + ((v.x_hj * v.y_hl) * v.r) * v.s;
  b = b + (0.5 * v.rr) * v.ss;
  return b;
}

// A model with its hand-built index and collected output.
struct IndexedModel {
  explicit IndexedModel(ModelInputs in) : m(make_model(std::move(in))), index(*m) { m->set_output(out); }
  double at(const RwLock<Array>& a, std::uint64_t i = 0) const { return (*a.read())[i]; }
  std::unique_ptr<CAVI> m;
  HandLookup index;
  StringOutput out;
};

// A random screen: `genes` genes of `guides_per_gene` guides, `samples`
// samples, `keys` data keys of distinct random guide triples. Positive,
// moderate values; tau stored 2-D with spare cells.
inline ModelInputs screen_inputs(int genes, int guides_per_gene, int samples, int keys, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(0.5, 1.5);
  ModelInputs in;
  const int guides = genes * guides_per_gene;
  auto guide = [](int i) { return "g" + std::to_string(i); };
  auto gene = [](int i) { return "G" + std::to_string(i); };
  auto sample = [](int i) { return "S" + std::to_string(i); };
  for (int k = 0; k < genes; ++k) {
    TextList list;
    for (int j = 0; j < guides_per_gene; ++j) list.push_back(guide(k * guides_per_gene + j));
    in.gene_to_guide_map.emplace_back(gene(k), list);
  }
  for (int i = 0; i < guides; ++i) {
    in.guide_to_gene_map.emplace_back(guide(i), gene(i / guides_per_gene));
    in.hash_x.emplace_back(guide(i), i);
    const double x = value(rng);
    in.all_x.push_back(x);
    in.all_xx.push_back(x * x + 0.1);
  }
  in.all_x_nrow = guides;
  for (int k = 0; k < genes; ++k)
    for (int l = 0; l < samples; ++l) {
      in.hash_y.emplace_back(join_key({gene(k), sample(l)}), Cell{std::uint64_t(k), std::uint64_t(l)});
      const double y = value(rng);
      in.all_y.push_back(y);
      in.all_yy.push_back(y * y + 0.1);
    }
  in.all_y_nrow = genes;
  in.all_y_ncol = samples;
  std::set<std::string> seen_keys, seen_r, seen_s;
  std::uniform_int_distribution<int> pick_guide(0, guides - 1), pick_sample(0, samples - 1);
  const double triples = double(guides) * (guides - 1) * (guides - 2) * samples;
  EXPECT_LE(keys, triples) << "not enough distinct data keys";
  if (keys > triples) keys = 0;
  const std::uint64_t cols = 7;
  std::uint64_t n = 0;
  while (n < std::uint64_t(keys)) {
    const int a = pick_guide(rng), b = pick_guide(rng), c = pick_guide(rng), l = pick_sample(rng);
    if (a == b || b == c || a == c) continue;
    const std::string key = join_key({guide(a), guide(b), guide(c), sample(l)});
    if (!seen_keys.insert(key).second) continue;
    const std::string r = join_key({guide(a), guide(b), guide(c)});
    if (seen_r.insert(r).second) {
      in.hash_r.emplace_back(r, in.all_r.size());
      const double v = value(rng);
      in.all_r.push_back(v);
      in.all_rr.push_back(v * v + 0.1);
    }
    const std::string s = join_key({gene(a / guides_per_gene), gene(b / guides_per_gene), gene(c / guides_per_gene), sample(l)});
    if (seen_s.insert(s).second) {
      in.hash_s.emplace_back(s, Cell{in.all_s.size(), 0});
      const double v = value(rng);
      in.all_s.push_back(v);
      in.all_ss.push_back(v * v + 0.1);
    }
    in.hash_td.emplace_back(key, Cell{n / cols, n % cols});
    ++n;
  }
  in.all_r_nrow = in.all_r.size();
  in.all_s_nrow = in.all_s.size();
  in.all_s_ncol = 1;
  in.all_tau_nrow = (n + cols - 1) / cols;
  in.all_tau_ncol = cols;
  const std::size_t cells = in.all_tau_nrow * cols;
  in.all_tau.assign(cells, 1.0);
  in.all_alpha.assign(cells, 1.0);
  in.all_beta.assign(cells, 2.0);
  for (std::size_t i = 0; i < cells; ++i) in.all_D.push_back(4.0 * value(rng));
  in.MAE = {1e9};
  in.force = true;
  in.MAE_THRESHOLD = -1.0;
  return in;
}

// Bitwise equality that treats every NaN alike and tells -0 from +0.
inline bool same_double(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The MAE history and the eleven returned arrays of a model.
struct Snapshot {
  std::vector<double> MAE;
  std::vector<std::vector<double>> arrays;
};

inline Snapshot snapshot(const CAVI& m) {
  Snapshot s{*m.MAE.read(), {}};
  for (const RwLock<Array>* a : {&m.all_x, &m.all_xx, &m.all_y, &m.all_yy, &m.all_r, &m.all_rr, &m.all_s,
                                 &m.all_ss, &m.all_tau, &m.all_alpha, &m.all_beta})
    s.arrays.push_back(a->read()->values());
  return s;
}

inline bool same_values(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_double(a[i], b[i])) return false;
  return true;
}

inline bool same_snapshot(const Snapshot& a, const Snapshot& b) {
  if (!same_values(a.MAE, b.MAE) || a.arrays.size() != b.arrays.size()) return false;
  for (std::size_t i = 0; i < a.arrays.size(); ++i)
    if (!same_values(a.arrays[i], b.arrays[i])) return false;
  return true;
}

// Sets VELKORA_NUM_THREADS (or clears it) for one scope and restarts the
// pool so that it takes effect; restores both afterwards.
class ThreadSetting {
 public:
  explicit ThreadSetting(const char* value) {
    if (const char* old = std::getenv("VELKORA_NUM_THREADS")) old_ = old;
    set(value);
  }
  ~ThreadSetting() { set(old_ ? old_->c_str() : nullptr); }

 private:
  static void set(const char* value) {
    if (value) {
      ::setenv("VELKORA_NUM_THREADS", value, 1);
    } else {
      ::unsetenv("VELKORA_NUM_THREADS");
    }
    shutdown_worker_pool();
  }
  std::optional<std::string> old_;
};

// Faults under a write guard of `lock`, leaving it poisoned.
inline void poison(RwLock<Array>& lock) {
  try {
    const auto guard = lock.write();
    raise_fault("fault while writing");
  } catch (const Fault&) {
  }
}

}  // namespace velkora::testing
