// The pass loop of a fit (see driver.hpp): the ten steps per pass, the
// verbose lines after each pass, and the two stopping rules.
//
// Cost: the steps themselves; the loop adds one read hold on `MAE` per line
// and per rule, and allocates only the text of its verbose lines.
#include "driver.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "faults.hpp"
#include "output.hpp"

namespace velkora {
namespace {

// The last value of the history and the one before it; the index fault when
// the history holds fewer than two values.
std::pair<double, double> last_two_mae(const CAVI& m) {
  const auto history = m.MAE.read();
  const std::size_t n = history->size();
  if (n < 1) raise_index_fault("MAE", n, -1);
  const double last = (*history)[n - 1];
  if (n < 2) raise_index_fault("MAE", n, static_cast<std::int64_t>(n) - 2);
  return {last, (*history)[n - 2]};
}

}  // namespace

void run_passes(CAVI& m) {
  for (std::uint32_t passes = 0; passes <= m.MAX_ITERATIONS;) {
    m.update_x();
    m.update_xx();
    m.update_y();
    m.update_yy();
    m.update_r();
    m.update_rr();
    m.update_s();
    m.update_ss();
    m.update_tau();
    m.calc_MAE();
    ++passes;
    if (m.verbose) {
      m.output().write("Iteration " + std::to_string(passes) + " complete.\n");
      const auto history = m.MAE.read();
      write_value_line(m.output(), "MAE at ", history->back());
    }
    if (!m.force) {
      const auto [last, previous] = last_two_mae(m);
      if (last > previous) {
        m.output().write(
            "Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n");
        return;
      }
    }
    const auto [last, previous] = last_two_mae(m);
    if (std::fabs(last - previous) <= m.MAE_THRESHOLD) {
      m.output().write("Breaking CAVI: MAE_THRESHOLD reached.\n");
      return;
    }
  }
}

}  // namespace velkora
