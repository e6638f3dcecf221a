// The twelve arrays of the model state, described once: the field, its name,
// the bit a section uses for it, the index map whose extents give its shape,
// and whether start_inference returns it. The guards of a section, the build
// in new_ and the copy of the results are all derived from this table.
//
// Everything here is a compile-time constant; free to use from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "arrays.hpp"
#include "cavi.hpp"
#include "rw_lock.hpp"

namespace velkora {

// The arrays a section reads or writes, one bit each. A section takes its
// guards in the order of these bits and releases them in reverse.
enum ArrayBit : std::uint32_t {
  kArrTau = 1u << 0,
  kArrAlpha = 1u << 1,
  kArrBeta = 1u << 2,
  kArrD = 1u << 3,
  kArrX = 1u << 4,
  kArrXX = 1u << 5,
  kArrY = 1u << 6,
  kArrYY = 1u << 7,
  kArrR = 1u << 8,
  kArrRR = 1u << 9,
  kArrS = 1u << 10,
  kArrSS = 1u << 11,
};
inline constexpr std::size_t kArrayCount = 12;

// The inputs that give an array's shape: x and r are one-dimensional of
// `all_x_nrow` and `all_r_nrow` values; y, s and the tau shape ("td") are
// nrow by ncol.
enum class ArrayShape : std::uint8_t { x, y, r, s, td };
inline constexpr std::size_t kArrayShapeCount = 5;

constexpr bool is_two_dimensional(ArrayShape shape) noexcept {
  return shape == ArrayShape::y || shape == ArrayShape::s || shape == ArrayShape::td;
}

struct ModelArray {
  RwLock<Array> CAVI::*field;
  std::vector<double> CaviInputs::*input;  // the flat list new_ builds it from
  const char* name;  // the name of the field's lock, used in fault texts
  ArrayBit bit;
  ArrayShape shape;
  bool returned;  // copied into the result of start_inference
};

// In the order in which new_ builds them (the first that does not fit ends
// new_), which is also the order of the returned arrays.
inline constexpr std::array<ModelArray, kArrayCount> kModelArrays = {{
    {&CAVI::all_x, &CaviInputs::all_x, "all_x", kArrX, ArrayShape::x, true},
    {&CAVI::all_xx, &CaviInputs::all_xx, "all_xx", kArrXX, ArrayShape::x, true},
    {&CAVI::all_y, &CaviInputs::all_y, "all_y", kArrY, ArrayShape::y, true},
    {&CAVI::all_yy, &CaviInputs::all_yy, "all_yy", kArrYY, ArrayShape::y, true},
    {&CAVI::all_r, &CaviInputs::all_r, "all_r", kArrR, ArrayShape::r, true},
    {&CAVI::all_rr, &CaviInputs::all_rr, "all_rr", kArrRR, ArrayShape::r, true},
    {&CAVI::all_s, &CaviInputs::all_s, "all_s", kArrS, ArrayShape::s, true},
    {&CAVI::all_ss, &CaviInputs::all_ss, "all_ss", kArrSS, ArrayShape::s, true},
    {&CAVI::all_tau, &CaviInputs::all_tau, "all_tau", kArrTau, ArrayShape::td, true},
    {&CAVI::all_alpha, &CaviInputs::all_alpha, "all_alpha", kArrAlpha, ArrayShape::td, true},
    {&CAVI::all_beta, &CaviInputs::all_beta, "all_beta", kArrBeta, ArrayShape::td, true},
    {&CAVI::all_D, &CaviInputs::all_D, "all_D", kArrD, ArrayShape::td, false},
}};

// The entry of `bit` in kModelArrays.
consteval const ModelArray& model_array(ArrayBit bit) {
  for (const ModelArray& a : kModelArrays)
    if (a.bit == bit) return a;
  throw "not an array of the model state";
}

// The name of a field's lock.
consteval const char* model_array_name(RwLock<Array> CAVI::*field) {
  for (const ModelArray& a : kModelArrays)
    if (a.field == field) return a.name;
  throw "not an array of the model state";
}

// The table names every bit exactly once.
static_assert([] {
  std::uint32_t seen = 0;
  for (const ModelArray& a : kModelArrays) {
    if ((seen & a.bit) != 0) return false;
    seen |= a.bit;
  }
  return seen == (1u << kArrayCount) - 1;
}());

}  // namespace velkora
