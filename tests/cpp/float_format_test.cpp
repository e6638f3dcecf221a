// Printed floats: shortest round-trip digits without exponent.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "float_format.hpp"

namespace velkora {
namespace {

// Checks that append_float prints doubles positionally, never with an exponent, using the fewest
// digits that read back to the same double. format_float wraps append_float into a fresh string. A
// parameterized table pins exact texts for zeros, signs, NaN, infinities and both ends of the
// range. A random test sends 20000 bit patterns through format_float and std::from_chars and
// compares the bits.
std::string format_float(double value) {
  std::string s;
  append_float(s, value);
  return s;
}

struct FormatCase {
  double value;
  std::string text;
};

class FloatFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FloatFormat, PrintsShortestPositional) { EXPECT_EQ(format_float(GetParam().value), GetParam().text); }

// Both NaN signs print "NaN", while -0.0 keeps its sign. max expands to 17 digits plus 292 zeros,
// 309 characters. denorm_min becomes "0.", 323 zeros and a 5, 326 characters.
INSTANTIATE_TEST_SUITE_P(
    Table, FloatFormat,
    ::testing::Values(
        FormatCase{2.0, "2"}, FormatCase{0.1, "0.1"}, FormatCase{1e-7, "0.0000001"},
        FormatCase{1e23, "100000000000000000000000"}, FormatCase{-0.0, "-0"}, FormatCase{0.0, "0"},
        FormatCase{0.25, "0.25"}, FormatCase{-1.5, "-1.5"}, FormatCase{123.456, "123.456"},
        FormatCase{1e16, "10000000000000000"}, FormatCase{0.30000000000000004, "0.30000000000000004"},
        FormatCase{std::nan(""), "NaN"}, FormatCase{-std::nan(""), "NaN"},
        FormatCase{std::numeric_limits<double>::infinity(), "inf"},
        FormatCase{-std::numeric_limits<double>::infinity(), "-inf"},
        FormatCase{std::numeric_limits<double>::max(), "17976931348623157" + std::string(292, '0')},
        FormatCase{std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"}));

TEST(FloatFormat, ReadsBackToTheSameDouble) {
  // The fixed seed makes a failing pattern reproducible; raw 64-bit patterns reach every exponent,
  // subnormals included.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // NaN and infinity texts are pinned by the table; only finite values must round-trip.
    if (!std::isfinite(v)) continue;
    const std::string text = format_float(v);
    ASSERT_EQ(text.find('e'), std::string::npos) << text;
    double back = 0;
    const auto res = std::from_chars(text.data(), text.data() + text.size(), back);
    ASSERT_EQ(res.ec, std::errc()) << text;
    // Comparing bytes rather than with == makes -0 have to read back as -0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << text;
  }
}

}  // namespace
}  // namespace velkora
