// The precision step: tau_alpha, tau_beta's left-to-right sum, the stores
// of alpha, beta and tau, shared cells, list lengths, faults, debug lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "pass_fixture.hpp"
#include "update_tau.hpp"

namespace velkora {
namespace {

using testing::fault_message;
using testing::HandLookup;
using testing::kOneKey;
using testing::make_model;
using testing::ModelInputs;
using testing::one_record_inputs;
using testing::RecordValues;
using testing::same_double;
using testing::StringOutput;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Adds to IndexedModel a tau family of one key, kOneKey, whose list holds the single record made
// from that same data key.
struct Model : testing::IndexedModel {
  using IndexedModel::IndexedModel;
  // The one data key with its own record under "tau".
  std::uint32_t one_key_family() {
    // The record number is returned so tests can hand that record to tau_beta and tau_alpha
    // directly.
    const std::uint32_t rec = index.add_record(kOneKey);
    index.set_family(Family::tau, {{kOneKey, {rec}}});
    index.install(*m);
    return rec;
  }
};

// Pairwise distinct, nonzero values, so a formula term that reads the wrong field changes the
// result; alpha starts at 1 and beta at 0.75, the values later tests expect back when nothing was
// stored.
RecordValues distinct_values() {
  RecordValues v;
  v.beta = 0.75, v.D = 3.1, v.x_gi = 1.3, v.x_hj = 0.7, v.x_fk = 1.9, v.xx_gi = 2.2, v.xx_hj = 0.6;
  v.y_gl = 0.9, v.y_hl = 1.7, v.y_fl = 0.4, v.yy_gl = 1.1, v.yy_hl = 3.3, v.r = 0.35, v.rr = 0.45;
  v.s = 1.25, v.ss = 2.75, v.alpha = 1.0;
  return v;
}

using testing::beta_by_formula;

// The big case expects exactly 1e16, which only a left-to-right sum gives: adding the two unit
// terms together first would give 1e16 + 2, a representable double.
TEST(TauBeta, FormulaLeftToRight) {
  RecordValues big;  // terms 6 and 13 are 1 each: 1e16 + 1 + 1 stays 1e16
  big.beta = 1e16, big.xx_gi = 1, big.yy_gl = 1, big.rr = 2, big.ss = 1;
  struct Case {
    const char* name;
    RecordValues v;
    double expected;
  };
  for (const Case& c : {Case{"distinct_values", distinct_values(), beta_by_formula(distinct_values())},
                        Case{"one_term_at_a_time", big, 1e16}}) {
    // Each case runs without and with debug, which update_tau serves by the fast and the checked
    // path, and both must store the same beta and tau.
    for (const bool debug : {false, true}) {
      ModelInputs in = one_record_inputs(c.v);
      in.debug = debug;
      Model model(std::move(in));
      const std::uint32_t rec = model.one_key_family();
      // tau_alpha adds 0.5 to the stored alpha, and update_tau stores tau as the new alpha over
      // the new beta.
      EXPECT_EQ(tau_beta(*model.m, model.index.record(rec)), c.expected) << c.name;
      EXPECT_EQ(tau_alpha(*model.m, model.index.record(rec)), c.v.alpha + 0.5) << c.name;
      model.m->update_tau();
      EXPECT_EQ(model.at(model.m->all_beta), c.expected) << c.name << " debug " << debug;
      EXPECT_EQ(model.at(model.m->all_tau), (c.v.alpha + 0.5) / c.expected) << c.name << " debug " << debug;
    }
  }
}

TEST(TauStep, AlphaGrowsByHalfPerPass) {
  Model model(one_record_inputs(distinct_values()));
  model.one_key_family();
  // beta starts at the stored 0.75 and each loop feeds the previous result back in, as update_tau
  // reads the beta it stored the pass before; alpha goes 1, 1.5, 2, 2.5.
  double beta = 0.75;
  for (int pass = 0; pass < 3; ++pass) {
    RecordValues v = distinct_values();
    v.beta = beta;
    beta = beta_by_formula(v);
    model.m->update_tau();
  }
  EXPECT_EQ(model.at(model.m->all_alpha), 2.5);
  EXPECT_EQ(model.at(model.m->all_beta), beta);
  EXPECT_EQ(model.at(model.m->all_tau), 2.5 / beta);
}

TEST(TauStep, ZeroBetaGivesInfinityOrNan) {
  struct Case {
    double alpha;
    const char* lines;
  };
  // With every value zero the new beta is +0, so tau is the new alpha over +0: 1.5 gives inf, 0
  // gives NaN and -0.5 gives -inf, as the debug lines show.
  for (const Case& c : {Case{1.0, "Old tau 1.\nNew tau inf.\n"}, Case{-0.5, "Old tau 1.\nNew tau NaN.\n"},
                        Case{-1.0, "Old tau 1.\nNew tau -inf.\n"}}) {
    RecordValues v;  // every value 0: the new beta is +0
    v.beta = 0, v.alpha = c.alpha;
    ModelInputs in = one_record_inputs(v);
    in.debug = true;
    Model model(std::move(in));
    model.one_key_family();
    model.m->update_tau();
    EXPECT_EQ(model.out.text(), c.lines);
    EXPECT_TRUE(same_double(model.at(model.m->all_beta), 0.0));
  }
}

// A second data key, g_h_f_T, stands on cell (0, 0) and reads the same cells, so the step runs
// twice on one cell: alpha goes 1, 1.5, 2 and the second beta takes the first as its old beta.
TEST(TauStep, TwoKeysOnOneCellBuildOnEachOther) {
  for (const bool debug : {false, true}) {
    ModelInputs in = one_record_inputs(distinct_values());
    in.debug = debug;
    // Sample T's y and s keys stand on the cells of sample S.
    in.hash_td.emplace_back("g_h_f_T", Cell{0, 0});
    for (std::uint64_t g = 0; g < 3; ++g) in.hash_y.emplace_back(std::string(1, "GHF"[g]) + "_T", Cell{0, g});
    in.hash_s.emplace_back("G_H_F_T", Cell{0, 0});
    Model model(std::move(in));
    const std::uint32_t r1 = model.index.add_record(kOneKey);
    const std::uint32_t r2 = model.index.add_record("g_h_f_T");
    model.index.set_family(Family::tau, {{kOneKey, {r1}}, {"g_h_f_T", {r2}}});
    model.index.install(*model.m);
    model.m->update_tau();
    RecordValues v = distinct_values();
    v.beta = beta_by_formula(v);
    EXPECT_EQ(model.at(model.m->all_alpha), 2.0);
    EXPECT_EQ(model.at(model.m->all_beta), beta_by_formula(v));
    EXPECT_EQ(model.at(model.m->all_tau), 2.0 / beta_by_formula(v));
  }
}

// Lists of length 0 and 2 both fault; the first key has already stored alpha 1.5 and the faulting
// key stores nothing, so alpha is not 2. The fault comes outside any write guard, so no array is
// poisoned.
TEST(TauStep, WrongListLengthFaultsBeforeStoringThatKey) {
  for (const int length : {0, 2}) {
    ModelInputs in = one_record_inputs(distinct_values());
    in.hash_td.emplace_back("g_h_f_T", Cell{0, 0});
    Model model(std::move(in));
    const std::uint32_t r1 = model.index.add_record(kOneKey);
    model.index.set_family(Family::tau, {{kOneKey, {r1}}, {"g_h_f_T", std::vector<std::uint32_t>(length, r1)}});
    model.index.install(*model.m);
    EXPECT_EQ(fault_message([&] { model.m->update_tau(); }), "Wrong length of indices in update_tau");
    EXPECT_EQ(model.at(model.m->all_alpha), 1.5);  // the first key only
    EXPECT_FALSE(model.m->all_alpha.is_poisoned() || model.m->all_beta.is_poisoned() ||
                 model.m->all_tau.is_poisoned());
  }
}

// In store_cell_outside the key's cell (0, 1) lies outside the 1 by 1 alpha array, so the fault
// comes under alpha's write guard and poisons it; beta is never reached.
TEST(TauStep, FaultsInOrderOfTheStep) {
  struct Case {
    const char* name;
    bool debug;
    const char* record;  // the data key of the key's one record
    Cell key_cell;
    const char* message;
    double alpha_after;
    bool alpha_poisoned;
  };
  const char* normal = kOneKey;
  const char* no_hj = "g_q_f_S";  // q has a gene but no x key
  for (const Case& c : {
           // tau_beta fails after alpha is stored: beta and tau keep their values.
           Case{"beta_read_fails", false, no_hj, {0, 0}, "missing entry: the key \"q\" is not in hash_x", 1.5, false},
           Case{"beta_read_fails_debug", true, no_hj, {0, 0}, "missing entry: the key \"q\" is not in hash_x", 1.5, false},
           // The key's own cell is outside: found at the alpha store.
           Case{"store_cell_outside", false, normal, {0, 1}, "missing entry: the cell (0, 1) is outside all_alpha of shape (1, 1)",
                0, true},
       }) {
    ModelInputs in = one_record_inputs(distinct_values());
    in.debug = c.debug;
    in.hash_td.emplace_back("g_h_f_T", c.key_cell);
    // These entries give the no_hj record every lookup it needs except q in hash_x, so its fault
    // comes from reading x_hj.
    in.hash_td.emplace_back(no_hj, Cell{0, 0});
    in.guide_to_gene_map.emplace_back("q", "H");
    in.hash_r.emplace_back("g_q_f", 0);
    Model model(std::move(in));
    const std::uint32_t rec = model.index.add_record(c.record);
    model.index.set_family(Family::tau, {{"g_h_f_T", {rec}}});
    model.index.install(*model.m);
    EXPECT_EQ(fault_message([&] { model.m->update_tau(); }), c.message) << c.name;
    EXPECT_EQ(model.m->all_alpha.is_poisoned(), c.alpha_poisoned) << c.name;
    EXPECT_FALSE(model.m->all_beta.is_poisoned()) << c.name;
    // A poisoned array faults on any read, so its values are checked only when alpha stayed clean.
    if (!c.alpha_poisoned) {
      EXPECT_EQ(model.at(model.m->all_alpha), c.alpha_after) << c.name;
      EXPECT_EQ(model.at(model.m->all_beta), 0.75) << c.name;
      EXPECT_EQ(model.at(model.m->all_tau), 1.0) << c.name;
    }
    // Under debug as well nothing is printed: no case's lines come out before its fault.
    EXPECT_EQ(model.out.text(), "") << c.name;
  }
}

// Without set_family the tau family has no keys: verbose prints the heading, debug adds nothing,
// and alpha stays 1.
TEST(TauStep, EmptyFamilyPrintsOnlyItsLine) {
  ModelInputs in = one_record_inputs(distinct_values());
  in.verbose = in.debug = true;
  Model model(std::move(in));
  model.index.install(*model.m);
  model.m->update_tau();
  EXPECT_EQ(model.out.text(), "Updating tau values\n");
  EXPECT_EQ(model.at(model.m->all_alpha), 1.0);
}

// The fast path (held guards, resolved offsets) and the checked path
// (taken under debug) store the same bits on every cell.
TEST(TauStep, FastAndCheckedPathsAgreeOnAScreen) {
  testing::Snapshot results[2];
  for (const bool debug : {false, true}) {
    ModelInputs in = testing::screen_inputs(5, 3, 3, 600, 11);
    in.debug = debug;
    Model model(std::move(in));
    model.index.add_screen_families();
    model.index.install(*model.m);
    model.m->update_tau();
    // Two steps, so the second reads alphas and betas that the first stored through the same path.
    model.m->update_tau();
    results[debug] = testing::snapshot(*model.m);
    if (debug) {
      EXPECT_EQ(model.out.text().substr(0, 8), "Old tau ");
    }
  }
  EXPECT_TRUE(testing::same_snapshot(results[0], results[1]));
  EXPECT_NE(results[0].arrays[9][0], 1.0);  // alpha was updated
}

}  // namespace
}  // namespace velkora
