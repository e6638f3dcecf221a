// Benchmark of the passes on synthetic screens of 200 genes and 5 samples at
// N = 100k and 1M data keys (or the N given as arguments), of the designs
// plain and repeats (or those given with --design; bench_sizes.hpp).
//
// Per design and size, in a child process of its own: the index is built
// once, then for 1, 2 and all threads one warm-up pass and five timed
// passes (median reported) with the time of each of the ten steps, in ms;
// record terms per second;
// the speed-up of the y steps over one thread against the ideal; and the
// whole fit (build_lookup and 10 passes) with all threads. With
// BENCH_PASS_THREADS (a comma-separated list of counts) only the passes
// run, at those thread counts. Targets at 1M:
// one pass at most 0.2 s with 2 threads and 0.08 s with 8; y-step speed-up
// with all threads at least 0.7 times the thread count (where the cores
// exist).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cavi.hpp"
#include "bench_sizes.hpp"
#include "synthetic_screen.hpp"
#include "worker_pool.hpp"

namespace {

using velkora::CAVI;
using velkora::Family;
using Clock = std::chrono::steady_clock;

class NullOutput final : public velkora::Output {
 public:
  void write(std::string_view) override {}
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void use_threads(int n) {
  ::setenv("VELKORA_NUM_THREADS", std::to_string(n).c_str(), 1);
  velkora::shutdown_worker_pool();
}

// The ten steps of a pass, in pass order.
using Step = void (CAVI::*)();
constexpr std::array<Step, 10> kSteps = {&CAVI::update_x,  &CAVI::update_xx, &CAVI::update_y,   &CAVI::update_yy,
                                          &CAVI::update_r,  &CAVI::update_rr, &CAVI::update_s,   &CAVI::update_ss,
                                          &CAVI::update_tau, &CAVI::calc_MAE};
constexpr std::array<const char*, 10> kStepNames = {"x", "xx", "y", "yy", "r", "rr", "s", "ss", "tau", "MAE"};

// Seconds of one pass, split by step.
struct PassTimes {
  std::array<double, 10> step{};
  double total = 0;
  double y_family() const { return step[2] + step[3]; }
};

PassTimes one_pass(CAVI& m) {
  PassTimes t;
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    const auto t0 = Clock::now();
    (m.*kSteps[i])();
    t.step[i] = seconds_since(t0);
    t.total += t.step[i];
  }
  return t;
}

PassTimes median_pass(CAVI& m) {
  one_pass(m);  // warm-up: pool threads started, caches filled
  std::array<PassTimes, 5> runs;
  for (PassTimes& r : runs) r = one_pass(m);
  std::sort(runs.begin(), runs.end(), [](const PassTimes& a, const PassTimes& b) { return a.total < b.total; });
  return runs[2];
}

// Terms one pass evaluates: numerator and denominator per listed record in
// each of the eight Gaussian steps, alpha and beta per data key, one residual
// per data key.
double terms_per_pass(const velkora::Lookup& l, std::uint64_t data_keys) {
  double listed = 0;
  for (const Family f : {Family::x, Family::y, Family::r, Family::s}) {
    const velkora::FamilyMap* fam = l.find(f);
    for (const auto& list : fam->lists) listed += static_cast<double>(list.size);
  }
  return 2 * 2 * listed + 3 * static_cast<double>(data_keys);
}

int run_one(const velkora::bench::ScreenSpec& spec, const char* design) {
  NullOutput out;
  const int all = velkora::worker_thread_count();
  auto model = velkora::bench::build_screen_model(velkora::bench::make_screen(spec));
  model->set_output(out);
  const auto built = Clock::now();
  model->build_lookup();
  const double build = seconds_since(built);
  const std::uint64_t data_keys = model->hash_td.size();
  const double terms = terms_per_pass(*model->lookup.read(), data_keys);
  std::printf("N=%llu data keys, %s, %.1f M record terms per pass, build_lookup %.3f s (%d threads online)\n",
              static_cast<unsigned long long>(data_keys), design, terms / 1e6, build, all);

  std::vector<int> counts = {1, 2};
  if (all > 2) counts.push_back(all);
  if (const char* only = std::getenv("BENCH_PASS_THREADS")) {
    counts.clear();
    for (const char* c = only; *c != '\0';) {
      char* end = nullptr;
      const long n = std::strtol(c, &end, 10);
      if (end == c) break;
      counts.push_back(static_cast<int>(n));
      c = *end == ',' ? end + 1 : end;
    }
  }
  double y_one = 0;
  for (const int threads : counts) {
    use_threads(threads);
    const PassTimes t = median_pass(*model);
    if (threads == 1) y_one = t.y_family();
    const double speedup = y_one / t.y_family();
    std::printf("  %2d threads: pass %.3f s | %.0f M terms/s | y + yy speed-up %.2f = %.2f of ideal\n   ms:",
                threads, t.total, terms / t.total / 1e6, speedup, speedup / threads);
    for (std::size_t i = 0; i < kSteps.size(); ++i) std::printf(" %s %.1f", kStepNames[i], 1e3 * t.step[i]);
    std::printf("\n");
  }

  std::fflush(stdout);
  if (std::getenv("BENCH_PASS_THREADS") != nullptr) return 0;
  use_threads(all);
  velkora::CaviInputs in = velkora::bench::make_screen(spec);
  in.MAX_ITERATIONS = 9;  // 10 passes
  in.force = true;
  in.MAE_THRESHOLD = -1;  // no early stop
  auto fit = velkora::bench::build_screen_model(std::move(in));
  fit->set_output(out);
  const auto t0 = Clock::now();
  fit->start_CAVI();
  const double whole = seconds_since(t0);
  std::printf("  whole fit (build + 10 passes, %d threads): %.3f s, MAE %g -> %g\n", all, whole,
              fit->MAE.read()->at(1), fit->MAE.read()->back());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return velkora::bench::run_sizes(argc, argv, {100'000, 1'000'000}, run_one);
}
