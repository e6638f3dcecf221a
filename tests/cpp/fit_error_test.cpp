// The fit error step: residuals, the mean of their absolute values, the
// value appended to MAE and its debug line, faults.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "pass_fixture.hpp"
#include "update_MAE.hpp"

namespace velkora {
namespace {

using testing::fault_message;
using testing::HandLookup;
using testing::make_model;
using testing::ModelInputs;
using testing::one_record_inputs;
using testing::RecordValues;
using testing::same_double;
using testing::StringOutput;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Data keys g_h_f_S0, g_h_f_S1, ... with observed values `D`, every
// parameter of the one-record model (the y and s keys of each sample on the
// cells of sample S), listed under "all" in `order`; `change` edits the
// inputs last.
struct Screen {
  // Rebuilds the data as one row of n cells: all_tau, all_alpha and all_beta hold n ones. For
  // sample Si the data key sits on cell (0, i), its y keys G_Si, H_Si and F_Si on (0, 0), (0, 1)
  // and (0, 2), and its s key on (0, 0). `change` runs before make_model, and the lookup gets one
  // record per data key, in key order.
  Screen(const std::vector<double>& D, const RecordValues& v, const std::vector<std::uint32_t>& order,
         bool debug = false, const std::function<void(ModelInputs&)>& change = {}) {
    ModelInputs in = one_record_inputs(v);
    in.debug = debug;
    in.verbose = debug;
    in.hash_td.clear();
    in.all_tau.assign(D.size(), 1.0);
    in.all_alpha = in.all_beta = in.all_tau;
    in.all_D = D;
    in.all_tau_nrow = 1;
    in.all_tau_ncol = D.size();
    for (std::size_t i = 0; i < D.size(); ++i) {
      const std::string sample = "S" + std::to_string(i);
      in.hash_td.emplace_back(key(i), Cell{0, i});
      for (std::uint64_t g = 0; g < 3; ++g) in.hash_y.emplace_back(std::string(1, "GHF"[g]) + "_" + sample, Cell{0, g});
      in.hash_s.emplace_back("G_H_F_" + sample, Cell{0, 0});
    }
    if (change) change(in);
    m = make_model(std::move(in));
    m->set_output(out);
    index.emplace(*m);
    for (std::size_t i = 0; i < D.size(); ++i) index->add_record(key(i));
    index->set_family(Family::mae, {{"all", order}});
    index->install(*m);
  }
  static std::string key(std::size_t i) { return "g_h_f_S" + std::to_string(i); }
  // The newest value, the one calc_MAE appended.
  double last() const { return m->MAE.read()->back(); }
  std::unique_ptr<CAVI> m;
  std::optional<HandLookup> index;
  StringOutput out;
};

// With every parameter 0 the residual is D itself, so 1, −2, 3 give (1 + 2 + 3) / 3 = 2 in any
// record order. No records give NaN, an infinite D gives inf, and D = inf with r = inf gives inf −
// inf = NaN.
TEST(FitError, MeanOfAbsoluteResiduals) {
  RecordValues exact;  // 4 - 1 - 1 - 1 - 1 = 0
  exact.x_gi = exact.y_gl = exact.x_hj = exact.y_hl = exact.x_fk = exact.y_fl = exact.r = exact.s = 1;
  RecordValues inf_r = exact;
  inf_r.r = kInf;
  struct Case {
    const char* name;
    std::vector<double> D;
    RecordValues values;
    std::vector<std::uint32_t> order;
    double expected;
    const char* debug_lines;
  };
  for (const Case& c : {
           Case{"no_data_is_nan", {}, RecordValues{}, {}, kNaN, "Updating MAE value\nNew MAE NaN.\n"},
           Case{"residuals_1_-2_3", {1, -2, 3}, RecordValues{}, {0, 1, 2}, 2, "Updating MAE value\nNew MAE 2.\n"},
           Case{"any_record_order", {1, -2, 3}, RecordValues{}, {2, 0, 1}, 2, "Updating MAE value\nNew MAE 2.\n"},
           Case{"single_negative_residual", {-0.5}, RecordValues{}, {0}, 0.5, "Updating MAE value\nNew MAE 0.5.\n"},
           Case{"exact_fit_is_zero", {4}, exact, {0}, 0, "Updating MAE value\nNew MAE 0.\n"},
           Case{"infinite_residual", {kInf, 1}, RecordValues{}, {0, 1}, kInf, "Updating MAE value\nNew MAE inf.\n"},
           Case{"infinity_minus_infinity", {kInf}, inf_r, {0}, kNaN, "Updating MAE value\nNew MAE NaN.\n"},
       }) {
    // Each case runs with debug off and on: off prints nothing, on prints the two MAE lines, and
    // either way exactly one value is appended to the one-value history.
    for (const bool debug : {false, true}) {
      Screen screen(c.D, c.values, c.order, debug);
      screen.m->calc_MAE();
      EXPECT_EQ(screen.m->MAE.read()->size(), 2u) << c.name;
      EXPECT_TRUE(same_double(screen.last(), c.expected)) << c.name << ": " << screen.last();
      EXPECT_EQ(screen.out.text(), debug ? c.debug_lines : "") << c.name;
    }
  }
}

TEST(FitError, ResidualOfOneRecord) {
  RecordValues v;
  v.x_gi = 2, v.y_gl = 3, v.x_hj = 1, v.y_hl = 1, v.x_fk = 0.5, v.y_fl = 2, v.r = 1, v.s = 0.25;
  Screen screen({10}, v, {0});
  // Subtracted left to right, 10 − 6 − 1 − 1 − 0.25 = 1.75; EXPECT_EQ compares exactly, so the
  // order of the terms is part of the check.
  EXPECT_EQ(mae_residual(*screen.m, screen.index->record(0)), (((10.0 - 6) - 1) - 1) - 0.25);
}

// Above one piece the fused section gives the bits of the residual list
// summed with the pool's cut.
TEST(FitError, FusedSectionMatchesResidualListSum) {
  std::vector<double> D;
  std::vector<std::uint32_t> order;
  // Magnitudes of 1 to 7 times 2^−20 to 2^20 with alternating sign make the sum depend on its
  // order, so exact equality pins down the summation; 7919 shares no factor with 5000, so the
  // order visits every record once.
  for (int i = 0; i < 5000; ++i) {
    D.push_back(std::ldexp(1.0 + i % 7, (i % 41) - 20) * (i % 2 ? -1 : 1));
    order.push_back(static_cast<std::uint32_t>((i * 7919) % 5000));
  }
  Screen screen(D, RecordValues{}, order);
  screen.m->calc_MAE();
  std::vector<double> residuals;
  for (std::uint32_t r : order) residuals.push_back(mae_residual(*screen.m, screen.index->record(r)));
  // The expected mean sums the residuals in `order` with sum_abs_residuals and divides by the
  // record count.
  EXPECT_EQ(screen.last(), sum_abs_residuals(residuals) / 5000.0);
}

TEST(FitError, FaultsAppendNothing) {
  {
    // A third data key on the first one's cell whose third guide q has a
    // gene but no x key.
    Screen screen({1, 2}, RecordValues{}, {0, 1}, false, [](ModelInputs& in) {
      // Guide q has a gene and an r key but no hash_x entry, and that missing entry is what the
      // fault must name.
      in.hash_td.emplace_back("g_h_q_S0", Cell{0, 0});
      in.guide_to_gene_map.emplace_back("q", "F");
      in.hash_r.emplace_back("g_h_q", 0);
    });
    // Added after Screen built the lookup, so the record is added and the lookup reinstalled;
    // record 2 comes second in the order.
    screen.index->add_record("g_h_q_S0");
    screen.index->set_family(Family::mae, {{"all", {0, 2, 1}}});
    screen.index->install(*screen.m);
    EXPECT_EQ(fault_message([&] { screen.m->calc_MAE(); }), "missing entry: the key \"q\" is not in hash_x");
    // The fault leaves the history at its one starting value, with nothing appended.
    EXPECT_EQ(screen.m->MAE.read()->size(), 1u);
  }
  {
    Screen screen({1}, RecordValues{}, {0});
    // Listing the records under "every" instead of "all" makes the family lookup itself fault.
    screen.index->set_family(Family::mae, {{"every", {0}}});
    screen.index->install(*screen.m);
    EXPECT_EQ(fault_message([&] { screen.m->calc_MAE(); }),
              "missing entry: the key \"all\" is not in the family \"mae\" of lookup");
    EXPECT_EQ(screen.m->MAE.read()->size(), 1u);
  }
}

}  // namespace
}  // namespace velkora
