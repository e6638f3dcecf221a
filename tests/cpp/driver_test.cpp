// The pass loop of start_CAVI: the bound, the two stopping rules with their
// texts, NaN, the inclusive threshold, an empty history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver.hpp"
#include "float_format.hpp"
#include "pass_fixture.hpp"
#include "synthetic_screen.hpp"

namespace velkora {
namespace {

using testing::fault_message;
using testing::HandLookup;
using testing::make_model;
using testing::ModelInputs;
using testing::one_record_inputs;
using testing::RecordValues;
using testing::same_values;
using testing::StringOutput;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNoData = -1;  // a screen without data keys: every pass appends NaN

// Compared byte for byte, including the space before the embedded newline.
const char* const kIncrease =
    "Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n";
const char* const kThreshold = "Breaking CAVI: MAE_THRESHOLD reached.\n";

// One record with every parameter 0, so every pass appends |D|.
struct Fit {
  // Builds the model and attaches `out`, then builds a HandLookup over the model, adds the screen
  // families and installs it; the tests then call run_passes directly, without start_CAVI.
  Fit(std::vector<double> history, double D, bool force, double threshold, std::uint32_t max_iterations,
      bool verbose = false) {
    RecordValues v;
    v.D = D;
    ModelInputs in = one_record_inputs(v);
    // The kNoData value empties hash_td and the four two-dimensional data lists and zeroes
    // all_tau_nrow, so the emptied lists still fit their shapes.
    if (D == kNoData) {
      in.hash_td.clear();
      in.all_tau.clear(), in.all_alpha.clear(), in.all_beta.clear(), in.all_D.clear();
      in.all_tau_nrow = 0;
    }
    in.MAE = std::move(history);
    in.force = force;
    in.MAE_THRESHOLD = threshold;
    in.MAX_ITERATIONS = max_iterations;
    in.verbose = verbose;
    m = make_model(std::move(in));
    m->set_output(out);
    index.emplace(*m);
    index->add_screen_families();
    index->install(*m);
  }
  std::vector<double> history() const { return *m->MAE.read(); }
  std::unique_ptr<CAVI> m;
  std::optional<HandLookup> index;
  StringOutput out;
};

struct RuleCase {
  const char* name;
  std::vector<double> history;
  double D;
  bool force;
  double threshold;
  std::uint32_t max_iterations;
  std::vector<double> expected_history;
  const char* message;  // printed at the end, "" for an end by the bound
  // Gives each case its name in failure output instead of a byte dump.
  friend void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }
};

class StoppingRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StoppingRules, HistoryAndMessage) {
  const RuleCase& c = GetParam();
  Fit fit(c.history, c.D, c.force, c.threshold, c.max_iterations);
  run_passes(*fit.m);
  EXPECT_TRUE(same_values(fit.history(), c.expected_history)) << ::testing::PrintToString(fit.history());
  EXPECT_EQ(fit.out.text(), c.message);
}

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// A bound of 2 gives three passes, so history {1} gains three NaN values. Without force, an
// increase from 1 to 1.5 stops at once. With force, |1.5 − 1| = 0.5 ≤ 0.5 stops by the threshold,
// which is inclusive, while a threshold of 0.1 needs a second pass with difference 0. A NaN
// threshold or a NaN difference never fires, and a NaN previous value lets the next pass run.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoppingRules,
    ::testing::Values(
        RuleCase{"bound_gives_max_plus_one_passes", {1}, kNoData, false, 0, 2, {1, kNaN, kNaN, kNaN}, ""},
        RuleCase{"zero_bound_gives_one_pass", {1}, kNoData, false, 0, 0, {1, kNaN}, ""},
        RuleCase{"rules_tested_after_the_last_pass", {1}, 1.5, false, 0, 0, {1, 1.5}, kIncrease},
        RuleCase{"increase", {1}, 1.5, false, 0, 5, {1, 1.5}, kIncrease},
        RuleCase{"largest_bound_ends_by_a_rule", {1}, 1.5, false, 0, kMaxU32, {1, 1.5}, kIncrease},
        RuleCase{"force_skips_increase_threshold_inclusive", {1}, 1.5, true, 0.5, 5, {1, 1.5}, kThreshold},
        RuleCase{"increase_before_threshold", {1}, 1.2, false, 0.5, 5, {1, 1.2}, kIncrease},
        RuleCase{"force_keeps_going_until_equal", {1}, 1.5, true, 0.1, 5, {1, 1.5, 1.5}, kThreshold},
        RuleCase{"equal_values_zero_threshold", {1.5}, 1.5, false, 0, 5, {1.5, 1.5}, kThreshold},
        RuleCase{"negative_threshold_never_fires", {1.5}, 1.5, false, -1, 2, {1.5, 1.5, 1.5, 1.5}, ""},
        RuleCase{"nan_threshold_never_fires", {1.5}, 1.5, true, kNaN, 1, {1.5, 1.5, 1.5}, ""},
        RuleCase{"infinite_threshold_after_first_pass", {1}, 0.5, false, kInf, 5, {1, 0.5}, kThreshold},
        RuleCase{"nan_previous_fires_nothing", {kNaN}, 1, false, 0, 5, {kNaN, 1, 1}, kThreshold},
        RuleCase{"nan_never_stops", {1}, kNoData, true, kInf, 3, {1, kNaN, kNaN, kNaN, kNaN}, ""}));

// The verbose lines of one pass: nine parameter steps in this order, the MAE step, then the
// 1-based pass number and the MAE as the driver formats it ("NaN" for NaN, "1.5" for 1.5).
std::string pass_lines(int pass, const char* mae) {
  std::string out;
  for (const char* step : {"x", "xx", "y", "yy", "r", "rr", "s", "ss", "tau"})
    out += std::string("Updating ") + step + " values\n";
  out += "Updating MAE value\n";
  out += "Iteration " + std::to_string(pass) + " complete.\nMAE at " + mae + ".\n";
  return out;
}

// Bound 2 prints passes 1 to 3; the stopping fit prints one pass, then the increase message after
// that pass's lines.
TEST(Driver, VerboseLinesOfEachPass) {
  Fit fit({1}, kNoData, false, 0, 2, true);
  run_passes(*fit.m);
  EXPECT_EQ(fit.out.text(), pass_lines(1, "NaN") + pass_lines(2, "NaN") + pass_lines(3, "NaN"));
  Fit stops({1}, 1.5, false, 0, 2, true);
  run_passes(*stops.m);
  EXPECT_EQ(stops.out.text(), pass_lines(1, "1.5") + kIncrease);
}

// With an empty history the whole pass still runs and appends 1.5; only then does the rule read
// index −1 of the now length-1 history and fault, with force on and off alike.
TEST(Driver, EmptyHistoryFaultsAfterOneFullPass) {
  for (const bool force : {false, true}) {
    Fit fit({}, 1.5, force, 0, 5, true);
    EXPECT_EQ(fault_message([&] { run_passes(*fit.m); }),
              "index fault: the index -1 is outside MAE of length 1; the MAE history must hold at "
              "least one value");
    EXPECT_EQ(fit.out.text(), pass_lines(1, "1.5"));
    EXPECT_EQ(fit.history(), std::vector<double>{1.5});
  }
}

// Force with a threshold of −1 lets no rule fire, so MAX_ITERATIONS 1 means exactly two passes and
// the history grows from one value to three. The index-building lines print once, before the first
// pass, and the expected MAE texts are formatted with append_float from the values actually
// appended.
TEST(Driver, StartCaviBuildsTheIndexThenRunsThePasses) {
  bench::ScreenSpec spec;
  spec.genes = 4;
  spec.samples = 2;
  spec.triples = 20;
  CaviInputs in = bench::make_screen(spec);
  in.verbose = true;
  in.force = true;
  in.MAE_THRESHOLD = -1;
  in.MAX_ITERATIONS = 1;
  std::fill(in.all_y.begin(), in.all_y.end(), 0.5);
  auto m = bench::build_screen_model(std::move(in));
  StringOutput out;
  m->set_output(out);
  m->start_CAVI();
  const std::string build =
      "Extracting references for speed up.\nExtracting x values.\nExtracting y values.\nExtracting r values.\n"
      "Extracting s values.\nExtracting tau values.\nExtracting mae values.\n";
  const std::vector<double> history = *m->MAE.read();
  ASSERT_EQ(history.size(), 3u);
  std::string mae[2];
  for (int i = 0; i < 2; ++i) append_float(mae[i], history[i + 1]);
  EXPECT_EQ(out.text(), build + pass_lines(1, mae[0].c_str()) + pass_lines(2, mae[1].c_str()));
}

}  // namespace
}  // namespace velkora
