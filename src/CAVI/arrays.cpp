// Arrays: the shape check and the take-over of the list's storage.
#include "arrays.hpp"

#include <limits>

namespace velkora {

// Gives the message for each of the three kinds; the final return covers a kind value outside
// them.
std::string ShapeError::description() const {
  switch (kind) {
    case ShapeErrorKind::overflow:
      return "shape error: overflow (the product of the extents exceeds 2^63 - 1)";
    case ShapeErrorKind::out_of_bounds:
      return "shape error: out of bounds (the list holds fewer values than the shape needs)";
    case ShapeErrorKind::incompatible_shape:
      return "shape error: incompatible shape (the list holds more values than the shape)";
  }
  return "shape error";
}

// Checks in order overflow, too few values, too many values; for example, 3 by 4 with 10 values
// gives out_of_bounds and with 14 gives incompatible_shape.
std::variant<Array, ShapeError> Array::build(std::vector<double>&& values, std::uint64_t nrow,
                                             std::uint64_t ncol, bool two_dimensional) {
  constexpr std::uint64_t kLimit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t product = 1;
  for (const std::uint64_t extent : {nrow, ncol}) {
    // A zero extent is skipped, so only the non-zero extents are checked for overflow.
    if (extent == 0) continue;
    if (__builtin_mul_overflow(product, extent, &product) || product > kLimit)
      return ShapeError{ShapeErrorKind::overflow};
  }
  // Any zero extent makes the array empty, so only an empty list passes the next two checks.
  const std::uint64_t cells = (nrow == 0 || ncol == 0) ? 0 : product;
  if (cells > values.size()) return ShapeError{ShapeErrorKind::out_of_bounds};
  if (cells != values.size()) return ShapeError{ShapeErrorKind::incompatible_shape};
  Array a;
  a.values_ = std::move(values);
  a.nrow_ = nrow;
  a.ncol_ = ncol;
  a.two_dimensional_ = two_dimensional;
  return a;
}

std::variant<Array, ShapeError> Array::one_dimensional(std::vector<double>&& values, std::uint64_t length) {
  // A length L array is built as L rows by 1 column, flagged as one-dimensional.
  return build(std::move(values), length, 1, false);
}

std::variant<Array, ShapeError> Array::two_dimensional(std::vector<double>&& values, std::uint64_t nrow,
                                                       std::uint64_t ncol) {
  return build(std::move(values), nrow, ncol, true);
}

}  // namespace velkora
