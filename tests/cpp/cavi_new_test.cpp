// Building the model state: the first failing array wins, everything is
// moved in, and nothing beyond the shapes is validated.
#include <gtest/gtest.h>

#include "model_fixture.hpp"

namespace velkora {
namespace {

using testing::ModelInputs;
using testing::new_model;

// Shapes that all fit: all_x and all_xx are one-dimensional of length 2, all_y and all_yy are 2 ×
// 3 (six values), all_r and all_rr have length 1, all_s and all_ss are 1 × 2, and all_tau,
// all_alpha, all_beta and all_D share the one 2 × 2 shape given by the tau extents.
ModelInputs fitting_inputs() {
  ModelInputs in;
  in.all_x = {1, 2};
  in.all_xx = {3, 4};
  in.all_x_nrow = 2;
  in.all_y = {0, 1, 2, 3, 4, 5};
  in.all_yy = {0, 1, 2, 3, 4, 5};
  in.all_y_nrow = 2;
  in.all_y_ncol = 3;
  in.all_r = {1};
  in.all_rr = {1};
  in.all_r_nrow = 1;
  in.all_s = {1, 2};
  in.all_ss = {1, 2};
  in.all_s_nrow = 1;
  in.all_s_ncol = 2;
  in.all_tau = {1, 1, 1, 1};
  in.all_alpha = {1, 1, 1, 1};
  in.all_beta = {1, 1, 1, 1};
  in.all_D = {1, 2, 3, 4};
  in.all_tau_nrow = 2;
  in.all_tau_ncol = 2;
  return in;
}

// 4294967295 is the largest std::uint32_t and must arrive unchanged; hash_x keeps its given order,
// so entry 0 is g2 even though g1 sorts first; the empty gene name is kept; and the lookup holds
// no family after new_.
TEST(CaviNew, BuildsArraysAndMovesEverythingIn) {
  ModelInputs in = fitting_inputs();
  in.hash_x = {{"g2", 1}, {"g1", 0}};
  in.ncgenes = {"has_underscore", ""};
  in.MAE = {5.0, 4.0};
  in.MAX_ITERATIONS = 4294967295u;
  auto model = testing::make_model(std::move(in));
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->MAX_ITERATIONS, 4294967295u);
  EXPECT_EQ(model->hash_x.entry(0).key, "g2");
  EXPECT_EQ(model->ncgenes, (TextList{"has_underscore", ""}));
  EXPECT_EQ(*model->MAE.read(), (std::vector<double>{5.0, 4.0}));
  const auto y = model->all_y.read();
  EXPECT_EQ(y->nrow(), 2u);
  EXPECT_EQ(y->ncol(), 3u);
  EXPECT_EQ((*y)[1 * 3 + 0], 3.0);
  for (const Family f : {Family::x, Family::y, Family::r, Family::s, Family::tau, Family::mae})
    EXPECT_EQ(model->lookup.read()->find(f), nullptr);
}

// all_xx is checked before all_y, so its out_of_bounds is what gets reported, and the later
// incompatible_shape of all_y never shows.
TEST(CaviNew, FirstFailingArrayWins) {
  ModelInputs in = fitting_inputs();
  in.all_xx = {3};                  // one short: out of bounds
  in.all_y = {0, 1, 2, 3, 4, 5, 6};  // one long: incompatible, but later
  NewResult r = new_model(std::move(in));
  ASSERT_TRUE(std::holds_alternative<ShapeError>(r));
  EXPECT_EQ(std::get<ShapeError>(r).kind, ShapeErrorKind::out_of_bounds);
}

// One extra value makes any list one too long, which must always come back as incompatible_shape,
// so a list whose check was skipped would fail here.
TEST(CaviNew, EachArrayIsChecked) {
  // Breaking each array in turn names its kind; the last one (all_D) included.
  using Field = std::vector<double> ModelInputs::*;
  const Field fields[] = {&ModelInputs::all_x, &ModelInputs::all_xx, &ModelInputs::all_y,
                          &ModelInputs::all_yy, &ModelInputs::all_r, &ModelInputs::all_rr,
                          &ModelInputs::all_s, &ModelInputs::all_ss, &ModelInputs::all_tau,
                          &ModelInputs::all_alpha, &ModelInputs::all_beta, &ModelInputs::all_D};
  for (const Field f : fields) {
    ModelInputs in = fitting_inputs();
    (in.*f).push_back(9.0);
    NewResult r = new_model(std::move(in));
    ASSERT_TRUE(std::holds_alternative<ShapeError>(r));
    EXPECT_EQ(std::get<ShapeError>(r).kind, ShapeErrorKind::incompatible_shape);
  }
}

// Pairs each input list with the model field it must land in, the name its lock reports, and its
// shape; one-dimensional arrays report ncol 1.
TEST(CaviNew, EachListLandsInItsOwnFieldWithItsShape) {
  struct Case {
    std::vector<double> ModelInputs::*list;
    RwLock<Array> CAVI::*field;
    const char* name;
    std::uint64_t nrow, ncol;
    bool two_dimensional;
  };
  const Case cases[] = {
      {&ModelInputs::all_x, &CAVI::all_x, "all_x", 2, 1, false},
      {&ModelInputs::all_xx, &CAVI::all_xx, "all_xx", 2, 1, false},
      {&ModelInputs::all_y, &CAVI::all_y, "all_y", 2, 3, true},
      {&ModelInputs::all_yy, &CAVI::all_yy, "all_yy", 2, 3, true},
      {&ModelInputs::all_r, &CAVI::all_r, "all_r", 1, 1, false},
      {&ModelInputs::all_rr, &CAVI::all_rr, "all_rr", 1, 1, false},
      {&ModelInputs::all_s, &CAVI::all_s, "all_s", 1, 2, true},
      {&ModelInputs::all_ss, &CAVI::all_ss, "all_ss", 1, 2, true},
      {&ModelInputs::all_tau, &CAVI::all_tau, "all_tau", 2, 2, true},
      {&ModelInputs::all_alpha, &CAVI::all_alpha, "all_alpha", 2, 2, true},
      {&ModelInputs::all_beta, &CAVI::all_beta, "all_beta", 2, 2, true},
      {&ModelInputs::all_D, &CAVI::all_D, "all_D", 2, 2, true},
  };
  // Values unique across all lists, so a list stored in the wrong field shows.
  ModelInputs in = fitting_inputs();
  // List k gets 100k + i, so all_y (k = 2) holds 200 to 205 and no two lists share a value.
  for (std::size_t k = 0; k < std::size(cases); ++k)
    for (std::size_t i = 0; i < (in.*cases[k].list).size(); ++i) (in.*cases[k].list)[i] = 100.0 * static_cast<double>(k) + static_cast<double>(i);
  // Copied before the move, since make_model takes over the lists.
  const ModelInputs expected = in;
  auto model = testing::make_model(std::move(in));
  ASSERT_NE(model, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RwLock<Array>& lock = (*model).*c.field;
    EXPECT_STREQ(lock.name(), c.name);
    const auto array = lock.read();
    EXPECT_EQ(array->values(), expected.*c.list);
    EXPECT_EQ(array->nrow(), c.nrow);
    EXPECT_EQ(array->ncol(), c.ncol);
    EXPECT_EQ(array->is_two_dimensional(), c.two_dimensional);
  }
}

// With every list empty and every extent zero, all shapes fit, and an empty MAE history is
// accepted here; only the pass loop faults on it later.
TEST(CaviNew, AcceptsEmptyEverything) {
  ModelInputs in;
  in.MAE.clear();
  NewResult r = new_model(std::move(in));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<CAVI>>(r));
  EXPECT_TRUE(std::get<std::unique_ptr<CAVI>>(r)->MAE.read()->empty());
}

// Checks only that each kind's word appears, not the full text.
TEST(CaviNew, ShapeErrorDescriptionsNameTheirKind) {
  EXPECT_NE(ShapeError{ShapeErrorKind::overflow}.description().find("overflow"), std::string::npos);
  EXPECT_NE(ShapeError{ShapeErrorKind::out_of_bounds}.description().find("out of bounds"), std::string::npos);
  EXPECT_NE(ShapeError{ShapeErrorKind::incompatible_shape}.description().find("incompatible shape"),
            std::string::npos);
}

}  // namespace
}  // namespace velkora
