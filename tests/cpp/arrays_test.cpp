// The shape check of the parameter arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "arrays.hpp"

namespace velkora {
namespace {

// 2^32 squared is 2^64, one past the largest std::uint64_t, so the two32_by_two32 case must
// overflow the element count even though only four values are given.
constexpr std::uint64_t kTwo32 = std::uint64_t{1} << 32;
// A single extent of 2^63 overflows even with zero rows, while 2^63 − 1 passes that check and
// fails only on length, so the largest extent accepted is the largest signed 64-bit value.
constexpr std::uint64_t kTwo63 = std::uint64_t{1} << 63;

struct ShapeCase {
  const char* name;
  std::size_t values;
  std::uint64_t nrow;
  std::uint64_t ncol;  // 0 with two_d false: one-dimensional of length nrow
  bool two_d;
  int expected;  // -1 fits, else a ShapeErrorKind
};

class ShapeCheck : public ::testing::TestWithParam<ShapeCase> {};

// Fills a list with `values` copies of 1.5 and moves it into the one- or two-dimensional builder;
// a fit must keep every value, and a failure must carry exactly the expected kind.
TEST_P(ShapeCheck, KindOrFit) {
  const ShapeCase& c = GetParam();
  std::vector<double> list(c.values, 1.5);
  auto built = c.two_d ? Array::two_dimensional(std::move(list), c.nrow, c.ncol)
                       : Array::one_dimensional(std::move(list), c.nrow);
  if (c.expected < 0) {
    ASSERT_TRUE(std::holds_alternative<Array>(built));
    EXPECT_EQ(std::get<Array>(built).size(), c.values);
  } else {
    ASSERT_TRUE(std::holds_alternative<ShapeError>(built));
    EXPECT_EQ(static_cast<int>(std::get<ShapeError>(built).kind), c.expected);
  }
}

constexpr int kFits = -1;
constexpr int kOverflow = static_cast<int>(ShapeErrorKind::overflow);
constexpr int kOutOfBounds = static_cast<int>(ShapeErrorKind::out_of_bounds);
constexpr int kIncompatible = static_cast<int>(ShapeErrorKind::incompatible_shape);

// A list one short of nrow × ncol is out_of_bounds and one long is incompatible_shape; zero rows
// fit only an empty list whatever ncol is, so 0 × 3 with one value is incompatible.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShapeCheck,
    ::testing::Values(ShapeCase{"two_by_three", 6, 2, 3, true, kFits},
                      ShapeCase{"one_short", 5, 2, 3, true, kOutOfBounds},
                      ShapeCase{"one_long", 7, 2, 3, true, kIncompatible},
                      ShapeCase{"zero_rows_empty", 0, 0, 3, true, kFits},
                      ShapeCase{"zero_by_five_empty", 0, 0, 5, true, kFits},
                      ShapeCase{"zero_rows_one_value", 1, 0, 3, true, kIncompatible},
                      ShapeCase{"two32_by_two32", 4, kTwo32, kTwo32, true, kOverflow},
                      ShapeCase{"zero_by_two63", 0, 0, kTwo63, true, kOverflow},
                      ShapeCase{"largest_signed_extent_too_short", 0, kTwo63 - 1, 1, true, kOutOfBounds},
                      ShapeCase{"one_d_fits", 4, 4, 0, false, kFits},
                      ShapeCase{"one_d_short", 3, 4, 0, false, kOutOfBounds},
                      ShapeCase{"one_d_long", 5, 4, 0, false, kIncompatible},
                      ShapeCase{"one_d_zero_length", 0, 0, 0, false, kFits},
                      ShapeCase{"one_d_two63", 0, kTwo63, 0, false, kOverflow}),
    [](const auto& info) { return std::string(info.param.name); });

// Row-major: element (r, c) sits at r × ncol + c, so (1, 0) of a 2 × 3 array is index 3.
TEST(Array, TwoByThreeIsRowMajor) {
  auto built = Array::two_dimensional({0, 1, 2, 3, 4, 5}, 2, 3);
  const Array& a = std::get<Array>(built);
  EXPECT_EQ(a.nrow(), 2u);
  EXPECT_EQ(a.ncol(), 3u);
  EXPECT_EQ(a[1 * a.ncol() + 0], 3.0);  // element (1, 0) is the fourth value
}

// Equal data pointers show the builder moved the vector's buffer in rather than copying the
// values.
TEST(Array, TakesOverTheListStorage) {
  std::vector<double> list{1, 2, 3};
  const double* storage = list.data();
  auto built = Array::one_dimensional(std::move(list), 3);
  EXPECT_EQ(std::get<Array>(built).data(), storage);
}

}  // namespace
}  // namespace velkora
