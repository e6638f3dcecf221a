// Benchmark of what the inputs' key maps cost to hold and to release, on
// synthetic screens of 200 genes and 5 samples at N = 100k and 1M data keys
// (or the N given as arguments), each size in a child process of its own,
// of the designs plain and repeats (or those given with --design;
// bench_sizes.hpp).
//
// Prints, per map (hash_td, hash_y, hash_r, hash_s), the heap bytes it holds
// as the allocator counts them (everything it took, overhead included) per
// data key and per entry, and the time to destroy it; then the time to
// destroy a whole model state before and after build_lookup.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "bench_sizes.hpp"
#include "cavi.hpp"
#include "synthetic_screen.hpp"

namespace {

using Clock = std::chrono::steady_clock;

class NullOutput final : public velkora::Output {
 public:
  void write(std::string_view) override {}
};

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Heap bytes in use: small blocks plus those mapped on their own.
double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}


// Releases the map, and reports what it held and how long releasing took.
template <class Map>
void release(const char* name, Map& field, double data_keys) {
  Map map = std::move(field);
  const double entries = static_cast<double>(map.size());
  const double before = heap_in_use();
  const auto t0 = Clock::now();
  { Map gone = std::move(map); }
  const double seconds = seconds_since(t0);
  const double bytes = before - heap_in_use();
  std::printf("  %-8s %8.0f entries: %7.1f B per data key, %6.1f B per entry, destroyed in %7.3f ms\n", name,
              entries, bytes / data_keys, bytes / entries, seconds * 1e3);
}

// Seconds to destroy a model state built from a fresh screen, with or
// without its index.
double model_destruction(const velkora::bench::ScreenSpec& spec, bool with_index) {
  NullOutput out;
  auto model = velkora::bench::build_screen_model(velkora::bench::make_screen(spec));
  model->set_output(out);
  if (with_index) model->build_lookup();
  const auto t0 = Clock::now();
  model.reset();
  return seconds_since(t0);
}

int run_one(const velkora::bench::ScreenSpec& spec, const char* design) {
  velkora::CaviInputs in = velkora::bench::make_screen(spec);
  const auto data_keys = static_cast<double>(in.hash_td.size());
  std::printf("N=%.0f data keys, %s, the inputs' key maps as stored:\n", data_keys, design);
  release("hash_td", in.hash_td, data_keys);
  release("hash_y", in.hash_y, data_keys);
  release("hash_r", in.hash_r, data_keys);
  release("hash_s", in.hash_s, data_keys);
  const double bare = model_destruction(spec, false);
  const double indexed = model_destruction(spec, true);
  std::printf("  model state destroyed in %.3f ms (inputs only), %.3f ms (after build_lookup)\n", bare * 1e3,
              indexed * 1e3);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return velkora::bench::run_sizes(argc, argv, {100'000, 1'000'000}, run_one);
}
