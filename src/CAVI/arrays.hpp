// Dense row-major arrays of double, built from a flat list after an exact
// shape check.
//
// A one-dimensional array of length L is read as L rows by 1 column, so every
// position is a flat offset: an index for one dimension, row * ncol + col for
// two. Building takes over the list's storage: no value is copied.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velkora {

enum class ShapeErrorKind { overflow, out_of_bounds, incompatible_shape };

struct ShapeError {
  ShapeErrorKind kind;
  // "shape error: overflow ..." and the like; names the kind.
  std::string description() const;
};

class Array {
 public:
  Array() = default;

  // The shape check, in this order: the product of the non-zero extents
  // overflows 64 bits or exceeds 2^63 - 1 (overflow); nrow * ncol exceeds
  // the list's length (out of bounds); it differs from it (incompatible
  // shape). On success the array takes over `values`.
  static std::variant<Array, ShapeError> one_dimensional(std::vector<double>&& values,
                                                         std::uint64_t length);
  static std::variant<Array, ShapeError> two_dimensional(std::vector<double>&& values,
                                                         std::uint64_t nrow, std::uint64_t ncol);

  bool is_two_dimensional() const noexcept { return two_dimensional_; }
  std::uint64_t nrow() const noexcept { return nrow_; }  // the length, for one dimension
  std::uint64_t ncol() const noexcept { return ncol_; }  // 1 for one dimension
  std::uint64_t size() const noexcept { return values_.size(); }

  double* data() noexcept { return values_.data(); }
  const double* data() const noexcept { return values_.data(); }
  const std::vector<double>& values() const noexcept { return values_; }
  double& operator[](std::uint64_t offset) noexcept { return values_[offset]; }
  double operator[](std::uint64_t offset) const noexcept { return values_[offset]; }

 private:
  static std::variant<Array, ShapeError> build(std::vector<double>&& values, std::uint64_t nrow,
                                               std::uint64_t ncol, bool two_dimensional);
  std::vector<double> values_;
  std::uint64_t nrow_ = 0;
  std::uint64_t ncol_ = 1;
  bool two_dimensional_ = false;
};

}  // namespace velkora
