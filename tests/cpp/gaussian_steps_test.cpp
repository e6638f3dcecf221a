// The eight Gaussian update steps: parameters of each, the update rule, key
// order (earlier stores seen by later keys), shared positions, debug lines,
// and where a bad store position faults.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "pass_fixture.hpp"
#include "update_x.hpp"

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

using Model = testing::IndexedModel;
using testing::worked_example;

// The read guard lives only for this expression, so the array is free again when the next step
// runs.
double value_at(const RwLock<Array>& a, std::uint64_t i) { return (*a.read())[i]; }

// --- The parameters of the eight steps ---------------------------------------

struct StepCase {
  const char* name;
  // The CAVI step under test, called through the member pointer so one test body serves all eight
  // steps.
  void (CAVI::*step)();
  // x and xx walk Family::x, y and yy Family::y, and so on, as the table below pairs them.
  Family family;
  const char* key;  // a key of the one-record model, at offset 0 of the target
  // Points at the step's own prior mean in the inputs, so each case sets only the prior its step
  // reads.
  double ModelInputs::*mu;
  double ModelInputs::*tau;
  // The array the step writes; the test seeds offset 0 with 0.25 and reads the result back there.
  RwLock<Array> CAVI::*target;
  const char* lines;  // with verbose and debug; 0.25 before, 0.5 after
  // Lets gtest name each parameter by its step in test names and failure output.
  friend void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }
};

class EightSteps : public ::testing::TestWithParam<StepCase> {};

// With an empty list the rule gives (tau·mu + 0)/(tau + 0) = (1·0.5)/1 = 0.5, the prior mean,
// whatever the flags.
TEST_P(EightSteps, EmptyListStoresPriorAndPrintsItsLines) {
  const StepCase& c = GetParam();
  // The second round turns both flags off and must print nothing at all.
  for (const bool flags : {true, false}) {
    ModelInputs in = one_record_inputs(worked_example());
    in.verbose = in.debug = flags;
    // Set in the inputs before the model is built, because the model takes them by move.
    in.*c.mu = 0.5;
    in.*c.tau = 1.0;
    Model model(std::move(in));
    CAVI& m = *model.m;
    (*(m.*c.target).write())[0] = 0.25;
    // The one key has an empty record list; install must come after set_family for the step to see
    // it.
    model.index.set_family(c.family, {{c.key, {}}});
    model.index.install(m);
    (m.*c.step)();
    EXPECT_EQ(model.out.text(), flags ? c.lines : "");
    EXPECT_EQ(value_at(m.*c.target, 0), 0.5);
  }
}

// The debug labels differ by family: xgi, ygl, r and s, with a doubled letter for the companion
// step.
INSTANTIATE_TEST_SUITE_P(
    Cases, EightSteps,
    ::testing::Values(
        StepCase{"x", &CAVI::update_x, Family::x, "g", &ModelInputs::prio_mu_x, &ModelInputs::prio_tau_x,
                 &CAVI::all_x, "Updating x values\nOld xgi 0.25.\nNew xgi 0.5.\n"},
        StepCase{"xx", &CAVI::update_xx, Family::x, "g", &ModelInputs::prio_mu_xx, &ModelInputs::prio_tau_xx,
                 &CAVI::all_xx, "Updating xx values\nOld xxgi 0.25.\nNew xxgi 0.5.\n"},
        StepCase{"y", &CAVI::update_y, Family::y, "G_S", &ModelInputs::prio_mu_y, &ModelInputs::prio_tau_y,
                 &CAVI::all_y, "Updating y values\nOld ygl 0.25.\nNew ygl 0.5.\n"},
        StepCase{"yy", &CAVI::update_yy, Family::y, "G_S", &ModelInputs::prio_mu_yy, &ModelInputs::prio_tau_yy,
                 &CAVI::all_yy, "Updating yy values\nOld yygl 0.25.\nNew yygl 0.5.\n"},
        StepCase{"r", &CAVI::update_r, Family::r, "g_h_f", &ModelInputs::prio_mu_r, &ModelInputs::prio_tau_r,
                 &CAVI::all_r, "Updating r values\nOld r 0.25.\nNew r 0.5.\n"},
        StepCase{"rr", &CAVI::update_rr, Family::r, "g_h_f", &ModelInputs::prio_mu_rr, &ModelInputs::prio_tau_rr,
                 &CAVI::all_rr, "Updating rr values\nOld rr 0.25.\nNew rr 0.5.\n"},
        StepCase{"s", &CAVI::update_s, Family::s, "G_H_F_S", &ModelInputs::prio_mu_s, &ModelInputs::prio_tau_s,
                 &CAVI::all_s, "Updating s values\nOld s 0.25.\nNew s 0.5.\n"},
        StepCase{"ss", &CAVI::update_ss, Family::s, "G_H_F_S", &ModelInputs::prio_mu_ss, &ModelInputs::prio_tau_ss,
                 &CAVI::all_ss, "Updating ss values\nOld ss 0.25.\nNew ss 0.5.\n"}));

// --- The update rule -----------------------------------------------------------

struct RuleCase {
  const char* name;
  double mu, tau;
  // The RuleCase fields are compared with same_double rather than ==, which the NaN expectation
  // needs.
  bool with_record;  // the worked example's record: Σn = 36, Σd = 10
  double expected;
};

// Each expected value follows (tau·mu + Σn)/(tau + Σd), where the sums are zero for an empty list.
TEST(GaussianRule, NewValueFromPriorAndSums) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const RuleCase& c : {
           // 0.1·3 rounds to 0.30000000000000004, so dividing by 3 lands one step above 0.1. Zero
           // precision gives 0/0 = NaN, or 36/10 = 3.6 with the record. (4·2+36)/14 = 44/14, and
           // tau = -10 gives 36/0 = +inf.
           RuleCase{"empty_list_unit_precision_is_the_prior_mean", 0.1, 1, false, 0.1},
           RuleCase{"empty_list_rounds_through_the_product", 0.1, 3, false, std::nextafter(0.1, 1.0)},
           RuleCase{"empty_list_zero_precision_is_nan", 0.1, 0, false, nan},
           RuleCase{"zero_precision_gives_the_sums_quotient", 7, 0, true, 3.6},
           RuleCase{"prior_and_sums", 2, 4, true, (4.0 * 2 + 36) / (4.0 + 10)},
           RuleCase{"denominator_sum_cancels_the_precision", 0, -10, true, inf},
       }) {
    Model model(one_record_inputs(worked_example()));
    CAVI& m = *model.m;
    m.prio_mu_x = c.mu;
    m.prio_tau_x = c.tau;
    // The record is added in every case but listed under g only when with_record is set.
    const std::uint32_t rec = model.index.add_record(kOneKey);
    model.index.set_family(Family::x, {{"g", c.with_record ? std::vector<std::uint32_t>{rec} : std::vector<std::uint32_t>{}}});
    model.index.install(m);
    m.update_x();
    EXPECT_TRUE(same_double(value_at(m.all_x, 0), c.expected)) << c.name << ": " << value_at(m.all_x, 0);
  }
}

// install without set_family leaves the r family with no keys: only the verbose header prints even
// under debug, and all_r keeps its starting 1.0.
TEST(GaussianRule, FamilyWithoutKeysPrintsOnlyItsLine) {
  ModelInputs in = one_record_inputs(worked_example());
  in.verbose = in.debug = true;
  Model model(std::move(in));
  model.index.install(*model.m);
  model.m->update_r();
  EXPECT_EQ(model.out.text(), "Updating r values\n");
  EXPECT_EQ(value_at(model.m->all_r, 0), 1.0);
}

// Without install the s family is absent; the header line is printed before the lookup fails.
TEST(GaussianRule, AbsentFamilyIsTheMissingEntryFault) {
  ModelInputs in = one_record_inputs(worked_example());
  in.verbose = true;
  Model model(std::move(in));
  EXPECT_EQ(fault_message([&] { model.m->update_s(); }), "missing entry: the key \"s\" is not in lookup");
  EXPECT_EQ(model.out.text(), "Updating s values\n");
}

// --- Key order -----------------------------------------------------------------

// Key h's record (data key h_g_f_S, on the cell of g_h_f_S) reads x_g
// through its second guide: it sees the value just stored for g, not the one
// from the start of the step.
TEST(GaussianKeys, LaterKeySeesEarlierStore) {
  ModelInputs in = one_record_inputs(worked_example());
  // Adds a second data key on the same cell (0, 0) as the worked example's key, so h has a record
  // to read.
  in.hash_td.emplace_back("h_g_f_S", Cell{0, 0});
  Model model(std::move(in));
  CAVI& m = *model.m;
  const std::uint32_t r1 = model.index.add_record(kOneKey);
  const std::uint32_t r2 = model.index.add_record("h_g_f_S");
  // g is listed before h, so g's store happens first within the one step.
  model.index.set_family(Family::x, {{"g", {r1}}, {"h", {r2}}});
  model.index.install(m);
  const LookupRecord& rec2 = model.index.record(r2);
  // Computed with x_g still at its value from before the step.
  const double with_old_g = (0.0 + x_numerator(m, rec2)) / (1.0 + x_denominator(m, rec2));
  m.update_x();
  // g's record alone: (0 + 36)/(1 + 10).
  EXPECT_EQ(value_at(m.all_x, 0), (0.0 + 36) / (1.0 + 10));
  const double with_new_g = (0.0 + x_numerator(m, rec2)) / (1.0 + x_denominator(m, rec2));
  EXPECT_EQ(value_at(m.all_x, 1), with_new_g);
  // Guards the test itself: if old and new g gave the same value, the order would go unseen.
  EXPECT_NE(with_new_g, with_old_g);
}

TEST(GaussianKeys, TwoKeysOnOnePositionLaterStays) {
  ModelInputs in = one_record_inputs(worked_example());
  in.debug = true;
  // With h on position 0, both keys write the same slot and the last store wins.
  in.hash_x[1].second = 0;  // h shares g's position
  in.all_x[0] = 0.25;
  Model model(std::move(in));
  CAVI& m = *model.m;
  const std::uint32_t rec = model.index.add_record(kOneKey);
  // g's empty list stores the prior mean 0 first, then h's record reads that 0.
  model.index.set_family(Family::x, {{"g", {}}, {"h", {rec}}});
  model.index.install(m);
  m.update_x();
  // g stores the prior mean 0; h's record then reads x_hj = 0 at that position.
  EXPECT_EQ(model.out.text(), "Old xgi 0.25.\nNew xgi 0.\nOld xgi 0.\nNew xgi 4.363636363636363.\n");
  // 6·(10 − 0 − 1 − 1)/11 = 48/11 ≈ 4.3636, the last New line printed, so h's value is the one
  // kept.
  EXPECT_EQ(value_at(m.all_x, 0), (2.0 * 3) * ((10.0 - 0 * 2) - 1 * 1 - 1 * 1) / 11.0);
}

// --- Bad store positions ---------------------------------------------------------

struct StoreFaultCase {
  const char* name;
  bool debug;
  std::uint64_t h_index;  // 3 = the length of all_x
  // "zz" is absent from hash_x; "h" is present but may carry a bad position.
  const char* second_key;
  const char* message;
  const char* lines;
  // Whether all_x is left poisoned after the fault.
  bool poisoned;
};

// Without debug, the bad position is first met while all_x is being written, which poisons it.
// With debug, printing the Old line looks it up before any write, so g's stored 0 stays and f's
// 1.0 is untouched.
TEST(GaussianStore, BadPositionFaultsAtStoreOrAtOldValueLine) {
  for (const StoreFaultCase& c : {
           StoreFaultCase{"index_at_store", false, 3, "h", "missing entry: the index 3 is outside all_x of length 3", "", true},
           StoreFaultCase{"index_at_old_value_line", true, 3, "h",
                          "missing entry: the index 3 is outside all_x of length 3", "Old xgi 3.\nNew xgi 0.\n", false},
           StoreFaultCase{"key_at_store", false, 1, "zz", "missing entry: the key \"zz\" is not in hash_x", "", true},
           StoreFaultCase{"key_at_old_value_line", true, 1, "zz", "missing entry: the key \"zz\" is not in hash_x",
                          "Old xgi 3.\nNew xgi 0.\n", false},
       }) {
    ModelInputs in = one_record_inputs(worked_example());
    in.debug = c.debug;
    // Index 3 is one past the end of all_x; index 1 is valid and pairs with the key "zz".
    in.hash_x[1].second = c.h_index;
    Model model(std::move(in));
    CAVI& m = *model.m;
    // All three lists are empty, so each key would store the prior mean 0 in order g, second key,
    // f.
    model.index.set_family(Family::x, {{"g", {}}, {c.second_key, {}}, {"f", {}}});
    model.index.install(m);
    EXPECT_EQ(fault_message([&] { m.update_x(); }), c.message) << c.name;
    EXPECT_EQ(model.out.text(), c.lines) << c.name;
    EXPECT_EQ(m.all_x.is_poisoned(), c.poisoned) << c.name;
    if (!c.poisoned) {
      EXPECT_EQ(value_at(m.all_x, 0), 0.0) << c.name;  // the earlier key stays stored
      EXPECT_EQ(value_at(m.all_x, 2), 1.0) << c.name;  // the later key never ran
    }
  }
}

// The record of data key g_q_f_S (on the cell of g_h_f_S) names a guide q
// with a gene but without an x key.
TEST(GaussianStore, TermFaultStoresNothingForTheKey) {
  ModelInputs in = one_record_inputs(worked_example());
  in.hash_td.emplace_back("g_q_f_S", Cell{0, 0});
  // q has a gene, so the gene look-up succeeds and the fault comes from hash_x.
  in.guide_to_gene_map.emplace_back("q", "H");
  // An r key for g_q_f at position 0 lets the r term resolve as well.
  in.hash_r.emplace_back("g_q_f", 0);
  Model model(std::move(in));
  CAVI& m = *model.m;
  const std::uint32_t bad = model.index.add_record("g_q_f_S");
  // f stores 0 at position 2 first. g then faults while computing its terms, before storing, so
  // all_x[0] keeps 3.0 and nothing is poisoned.
  model.index.set_family(Family::x, {{"f", {}}, {"g", {bad}}});
  model.index.install(m);
  EXPECT_EQ(fault_message([&] { m.update_x(); }), "missing entry: the key \"q\" is not in hash_x");
  EXPECT_EQ(value_at(m.all_x, 2), 0.0);
  EXPECT_EQ(value_at(m.all_x, 0), 3.0);
  EXPECT_FALSE(m.all_x.is_poisoned());
}

TEST(GaussianStore, PoisonedArraysFaultWhereFirstAcquired) {
  struct Case {
    const char* name;
    RwLock<Array> CAVI::*poisoned;
    bool with_record;
    const char* message;  // "" when the step completes
    // Defaults to update_x; only the last case runs update_xx on its own target.
    void (CAVI::*step)() = &CAVI::update_x;
  };
  // A poisoned array faults only when actually acquired. The terms read all_s, but an empty list
  // reads nothing. update_x never touches all_xx, and a step's target faults even when no term
  // reads it.
  for (const Case& c : {
           Case{"read_by_the_terms", &CAVI::all_s, true, "poisoned lock: all_s was being written when an earlier fault occurred"},
           Case{"read_by_no_term_of_an_empty_list", &CAVI::all_s, false, ""},
           Case{"not_read_by_the_step", &CAVI::all_xx, true, ""},
           Case{"the_target", &CAVI::all_x, false, "poisoned lock: all_x was being written when an earlier fault occurred"},
           Case{"the_target_no_term_reads", &CAVI::all_xx, true,
                "poisoned lock: all_xx was being written when an earlier fault occurred", &CAVI::update_xx},
       }) {
    // The fault must not depend on whether debug lines are printed.
    for (const bool debug : {false, true}) {
      ModelInputs in = one_record_inputs(worked_example());
      in.debug = debug;
      Model model(std::move(in));
      CAVI& m = *model.m;
      const std::uint32_t rec = model.index.add_record(kOneKey);
      model.index.set_family(Family::x, {{"f", {}}, {"g", c.with_record ? std::vector<std::uint32_t>{rec} : std::vector<std::uint32_t>{}}});
      model.index.install(m);
      // Poisoned after install, so building the index does not meet the poisoned lock.
      testing::poison(m.*c.poisoned);
      if (*c.message) {
        EXPECT_EQ(fault_message([&] { (m.*c.step)(); }), c.message) << c.name;
      } else {
        // Every completing case is an update_x case, so it is called directly.
        m.update_x();
        // f stored 0 first, which g's record then reads as x_fk.
        EXPECT_EQ(value_at(m.all_x, 0), c.with_record ? 6.0 * ((10 - 2) - 0 - 1) / 11 : 0.0) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace velkora
