// The passes against a literal transcription of the update rules: every
// value looked up by its texts, every term list materialised, every sum cut
// in halves down to pieces of at most 1024, every store made at once. On a
// screen indexed by build_lookup, the engine's fit must match it bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "driver.hpp"
#include "faults.hpp"
#include "pass_fixture.hpp"
#include "pass_memo.hpp"
#include "record_table.hpp"
#include "synthetic_screen.hpp"

namespace velkora {
namespace {

double halving_sum(std::span<const double> v) {
  if (v.size() <= 1024) {
    double acc = 0.0;
    for (double x : v) acc = acc + x;
    return acc;
  }
  return halving_sum(v.first(v.size() / 2)) + halving_sum(v.subspan(v.size() / 2));
}

// Plain, unlocked access to the model for the transcription.
struct Literal {
  CAVI& m;
  const Lookup& index;

  Array& arr(RwLock<Array>& a) { return *a.write(); }
  std::uint64_t at(const IndexMap& map, std::string_view key) { return map.find(key)->value; }
  std::uint64_t at(const CellMap& map, std::string_view key, const Array& a) {
    const Cell c = map.find(key)->value;
    return c.row * a.ncol() + c.col;
  }
  using Values = testing::RecordValues;
  Values values(const LookupRecord& rec) {
    Values v;
    const Array& tau = *m.all_tau.read();
    const std::uint64_t t = at(m.hash_td, rec.t, tau);
    v.tau = tau[t];
    v.D = (*m.all_D.read())[t];
    v.beta = (*m.all_beta.read())[t];
    v.alpha = (*m.all_alpha.read())[t];
    const Array& x = *m.all_x.read();
    const Array& xx = *m.all_xx.read();
    v.x_gi = x[at(m.hash_x, rec.gi)], v.x_hj = x[at(m.hash_x, rec.hj)], v.x_fk = x[at(m.hash_x, rec.fk)];
    v.xx_gi = xx[at(m.hash_x, rec.gi)], v.xx_hj = xx[at(m.hash_x, rec.hj)];
    const Array& y = *m.all_y.read();
    const Array& yy = *m.all_yy.read();
    v.y_gl = y[at(m.hash_y, rec.gl, y)], v.y_hl = y[at(m.hash_y, rec.hl, y)], v.y_fl = y[at(m.hash_y, rec.fl, y)];
    v.yy_gl = yy[at(m.hash_y, rec.gl, yy)], v.yy_hl = yy[at(m.hash_y, rec.hl, yy)];
    v.r = (*m.all_r.read())[at(m.hash_r, rec.r)];
    v.rr = (*m.all_rr.read())[at(m.hash_r, rec.r)];
    const Array& s = *m.all_s.read();
    v.s = s[at(m.hash_s, rec.s, s)];
    v.ss = (*m.all_ss.read())[at(m.hash_s, rec.s, s)];
    return v;
  }

  enum Kind { kX, kY, kR, kS };
  double numerator(Kind k, const Values& v) {
    switch (k) {
      case kX: return (v.tau * v.y_gl) * (((v.D - v.x_hj * v.y_hl) - v.x_fk * v.y_fl) - v.r * v.s);
      case kY: return (v.tau * v.x_gi) * (((v.D - v.x_hj * v.y_hl) - v.x_fk * v.y_fl) - v.r * v.s);
      case kR: return (v.tau * v.s) * (((v.D - v.x_hj * v.y_hl) - v.x_fk * v.y_fl) - v.x_gi * v.y_gl);
      case kS: return (v.tau * v.r) * (((v.D - v.x_hj * v.y_hl) - v.x_fk * v.y_fl) - v.x_gi * v.y_gl);
    }
    return 0;
  }
  double denominator(Kind k, const Values& v) {
    switch (k) {
      case kX: return v.tau * v.yy_gl;
      case kY: return v.tau * v.xx_gi;
      case kR: return v.tau * v.ss;
      case kS: return v.tau * v.rr;
    }
    return 0;
  }

  void gaussian(Kind k, Family f, double mu, double t, RwLock<Array>& target) {
    const FamilyMap& fam = *index.find(f);
    for (std::size_t i = 0; i < fam.size(); ++i) {
      std::vector<double> n, d;
      for (std::uint32_t rec : fam.list(i)) n.push_back(numerator(k, values(record_texts(m, index, rec))));
      for (std::uint32_t rec : fam.list(i)) d.push_back(denominator(k, values(record_texts(m, index, rec))));
      const double value = (t * mu + halving_sum(n)) / (t + halving_sum(d));
      Array& a = arr(target);
      const std::string_view key = fam.keys[i];
      const std::uint64_t pos = k == kX ? at(m.hash_x, key)
                                : k == kR ? at(m.hash_r, key)
                                : k == kY ? at(m.hash_y, key, a)
                                          : at(m.hash_s, key, a);
      a[pos] = value;
    }
  }

  void tau() {
    const FamilyMap& fam = *index.find(Family::tau);
    for (std::size_t i = 0; i < fam.size(); ++i) {
      const LookupRecord rec = record_texts(m, index, fam.list(i)[0]);
      const std::string_view key = fam.per_data_key ? std::string_view(m.hash_td.entry(i).key) : fam.keys[i];
      const std::uint64_t cell = at(m.hash_td, key, *m.all_tau.read());
      const double a = values(rec).alpha + 0.5;
      arr(m.all_alpha)[cell] = a;
      const Values v = values(rec);
      const double b = testing::beta_by_formula(v);
      arr(m.all_beta)[cell] = b;
      const double t = (*m.all_alpha.read())[cell] / (*m.all_beta.read())[cell];
      arr(m.all_tau)[cell] = t;
    }
  }

  void mae() {
    const FamilyMap& fam = *index.find(Family::mae);
    std::vector<double> abs;
    for (std::uint32_t rec : fam.list(0)) {
      const Values v = values(record_texts(m, index, rec));
      abs.push_back(std::fabs((((v.D - v.x_gi * v.y_gl) - v.x_hj * v.y_hl) - v.x_fk * v.y_fl) - v.r * v.s));
    }
    m.MAE.write()->push_back(halving_sum(abs) / static_cast<double>(abs.size()));
  }

  void pass() {
    gaussian(kX, Family::x, m.prio_mu_x, m.prio_tau_x, m.all_x);
    gaussian(kX, Family::x, m.prio_mu_xx, m.prio_tau_xx, m.all_xx);
    gaussian(kY, Family::y, m.prio_mu_y, m.prio_tau_y, m.all_y);
    gaussian(kY, Family::y, m.prio_mu_yy, m.prio_tau_yy, m.all_yy);
    gaussian(kR, Family::r, m.prio_mu_r, m.prio_tau_r, m.all_r);
    gaussian(kR, Family::r, m.prio_mu_rr, m.prio_tau_rr, m.all_rr);
    gaussian(kS, Family::s, m.prio_mu_s, m.prio_tau_s, m.all_s);
    gaussian(kS, Family::s, m.prio_mu_ss, m.prio_tau_ss, m.all_ss);
    tau();
    mae();
  }
};

// A screen with values off their starting points, run for three passes
// whatever the error does.
CaviInputs three_pass_inputs(const bench::ScreenSpec& spec) {
  CaviInputs in = bench::make_screen(spec);
  std::fill(in.all_y.begin(), in.all_y.end(), 0.5);
  std::fill(in.all_r.begin(), in.all_r.end(), 0.1);
  std::fill(in.all_s.begin(), in.all_s.end(), 0.2);
  in.force = true;
  in.MAE_THRESHOLD = -1;
  in.MAX_ITERATIONS = 2;
  return in;
}

// The transcription's three passes over the index build_lookup makes for
// `in`, changed by `change` when given.
testing::Snapshot literal_fit(const CaviInputs& in, void (*change)(CAVI&) = nullptr) {
  auto literal = bench::build_screen_model(in);
  literal->build_lookup();
  if (change != nullptr) change(*literal);
  {
    const auto index = literal->lookup.read();
    Literal run{*literal, *index};
    for (int pass = 0; pass < 3; ++pass) run.pass();
  }
  return testing::snapshot(*literal);
}

// Three screens: many genes; few genes whose y lists (shared by the sample
// keys of a gene) span several pieces of the cut; and three genes in 24
// samples, whose x lists and y runs are long enough for the team of the
// pool's threads (more than four pieces). The engine at several thread
// counts.
TEST(PassesLiteral, FitMatchesTheTranscriptionBitForBit) {
  const bench::ScreenSpec specs[] = {{.genes = 30, .samples = 3, .triples = 1500, .seed = 4},
                                     {.genes = 6, .samples = 3, .triples = 1500, .seed = 4},
                                     {.genes = 3, .samples = 24, .triples = 700, .seed = 4}};
  for (const bench::ScreenSpec& spec : specs) {
    SCOPED_TRACE(spec.genes);
    const CaviInputs in = three_pass_inputs(spec);
    const testing::Snapshot b = literal_fit(in);
    for (const char* threads : {"1", "2", "3", "8"}) {
      testing::ThreadSetting setting(threads);
      auto engine = bench::build_screen_model(in);
      engine->start_CAVI();
      const testing::Snapshot a = testing::snapshot(*engine);
      ASSERT_EQ(a.MAE.size(), 4u);
      EXPECT_TRUE(std::isfinite(a.MAE[3]));
      EXPECT_TRUE(testing::same_snapshot(a, b))
          << threads << " threads: " << a.MAE[1] << " " << b.MAE[1] << " | " << a.MAE[3] << " " << b.MAE[3];
    }
  }
}

// A screen whose guide and gene lists are long enough to be folded block by
// block (blocked_fold.hpp) over more than one block of records, the gene
// lists with pieces whose records do not ascend throughout (where the lists
// of two guides meet).
TEST(PassesLiteral, ListsFoldedByBlocksMatchTheTranscription) {
  const CaviInputs in = three_pass_inputs({.genes = 10, .samples = 2, .triples = 20000, .seed = 8});
  const testing::Snapshot b = literal_fit(in);
  for (const char* threads : {"1", "2", "3", "8"}) {
    testing::ThreadSetting setting(threads);
    auto engine = bench::build_screen_model(in);
    engine->start_CAVI();
    ASSERT_GT(engine->lookup.read()->positions.size(), kFoldBlockRecords);
    for (const Family f : {Family::x, Family::y}) {
      const BlockedLists& plan = engine->pass_memo().blocked_lists[static_cast<std::size_t>(f)];
      EXPECT_TRUE(plan.any() && plan.other_keys.empty()) << kFamilyLabels[static_cast<std::size_t>(f)];
    }
    EXPECT_FALSE(engine->pass_memo().blocked_lists[static_cast<std::size_t>(Family::y)].with_tails.empty());
    EXPECT_TRUE(testing::same_snapshot(testing::snapshot(*engine), b)) << threads << " threads";
  }
}

// Every r key of the built index listing its own records followed by the
// next key's, so that each record sits in two r lists (as records of
// triples with repeated guides sit in several).
void double_r_lists(CAVI& m) {
  auto index = m.lookup.write();
  FamilyMap& r = *index->families[static_cast<std::size_t>(Family::r)];
  std::vector<std::uint32_t> entries;
  std::vector<RecordList> lists;
  for (std::size_t i = 0; i < r.size(); ++i) {
    const std::uint64_t begin = entries.size();
    for (const std::size_t k : {i, (i + 1) % r.size()})
      for (const std::uint32_t rec : r.list(k)) entries.push_back(rec);
    lists.push_back({begin, entries.size() - begin});
  }
  r.entries = std::move(entries);
  r.lists = std::move(lists);
}

// The same with each record in two r lists: the r steps then evaluate each
// record's terms once and fold every list over them.
TEST(PassesLiteral, RecordsInSeveralRListsMatchTheTranscription) {
  const CaviInputs in = three_pass_inputs({.genes = 30, .samples = 3, .triples = 1500, .seed = 6});
  const testing::Snapshot b = literal_fit(in, double_r_lists);
  for (const char* threads : {"1", "2", "3", "8"}) {
    testing::ThreadSetting setting(threads);
    auto engine = bench::build_screen_model(in);
    engine->build_lookup();
    double_r_lists(*engine);
    {
      const auto index = engine->lookup.read();
      const FamilyMap& r = *index->find(Family::r);
      ASSERT_TRUE(lists_repay_a_sweep(*index, r, shared_lists(engine->pass_memo(), Family::r, r, engine->lookup.generation())));
    }
    run_passes(*engine);
    EXPECT_TRUE(testing::same_snapshot(testing::snapshot(*engine), b)) << threads << " threads";
  }
}

// The index of `m` with 64-bit offsets, as a screen with an array too large
// for 32-bit offsets would have it.
void widen_index(CAVI& m) {
  auto index = m.lookup.write();
  ASSERT_FALSE(index->wide());
  for (const RecordPositions& p : index->positions)
    index->wide_positions.push_back(convert_positions<std::uint64_t>(p));
  index->positions = {};
}

// The map with the value of its first key replaced.
template <class V>
KeyMap<V> with_first_value(const KeyMap<V>& map, V value) {
  KeyMap<V> out;
  for (std::size_t i = 0; i < map.size(); ++i) out.insert(map.entry(i).key, i == 0 ? value : map.entry(i).value);
  return out;
}

struct WidthCase {
  const char* name;
  void (*change)(CaviInputs&);
};

// The passes read the same values, print the same lines and raise the same
// fault through offsets of either width: on a clean screen, with a guide's x
// value or a data cell outside its array (faults raised from texts found
// again from the data key), and with `debug` (every tau key by texts).
TEST(PassesLiteral, BothOffsetWidthsGiveTheSameRun) {
  const WidthCase cases[] = {
      {"clean", [](CaviInputs&) {}},
      {"x_outside", [](CaviInputs& in) { in.hash_x = with_first_value<std::uint64_t>(in.hash_x, 1u << 30); }},
      {"cell_outside", [](CaviInputs& in) { in.hash_td = with_first_value(in.hash_td, Cell{1u << 30, 0}); }},
      {"debug", [](CaviInputs& in) { in.debug = true; }},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(c.name);
    CaviInputs in = bench::make_screen({.genes = 12, .samples = 2, .triples = 150, .seed = 9});
    in.force = true;
    in.MAE_THRESHOLD = -1;
    in.MAX_ITERATIONS = 2;
    c.change(in);
    std::string outputs[2], faults[2];
    testing::Snapshot snapshots[2];
    for (int wide = 0; wide < 2; ++wide) {
      auto m = bench::build_screen_model(in);
      testing::StringOutput out;
      m->set_output(out);
      m->build_lookup();
      if (wide == 1) widen_index(*m);
      try {
        run_passes(*m);
      } catch (const Fault& e) {
        faults[wide] = e.message();
      }
      outputs[wide] = out.text();
      snapshots[wide] = testing::snapshot(*m);
    }
    EXPECT_EQ(faults[0].empty(), std::string(c.name).find("outside") == std::string::npos) << faults[0];
    EXPECT_EQ(faults[1], faults[0]);
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_TRUE(testing::same_snapshot(snapshots[1], snapshots[0]));
  }
}

}  // namespace
}  // namespace velkora
