// Printing floats: shortest round-trip digits, placed without exponent.
#include "float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace velkora {

void append_float(std::string& out, double value) {
  // NaN is tested before the sign, so a NaN with its sign bit set still prints plain "NaN".
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  // signbit rather than a comparison, so -0.0 gets its minus and prints "-0".
  if (std::signbit(value)) out += '-';
  if (std::isinf(value)) {
    out += "inf";
    return;
  }
  // Shortest digits in scientific form: d[.ddd]e(+|-)XX.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (const char c : sci.substr(0, e_at))
    if (c != '.') digits += c;
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int n = static_cast<int>(digits.size());
  // E.g. 1.25e2: digits "125", n=3, exponent 2, giving "125"; 1.5e0 gives "1.5"; 1.5e-3 gives "0."
  // plus two zeros plus "15".
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    // Exponent+1 digits go before the point; the rest, at least one since exponent < n-1, go after
    // it.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  }
}

}  // namespace velkora
