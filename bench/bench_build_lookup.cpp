// Benchmark of build_lookup on synthetic screens of 200 genes and 5 samples
// at N = 10k, 100k and 1M data keys (or the N given as arguments), of the
// designs plain and repeats (or those given with --design; bench_sizes.hpp).
//
// Each size runs in a child process of its own, so peak memory is its own:
// the peak resident size is reset after the screen is generated and the
// model built, and read back after build_lookup. Prints the time, the peak
// growth during the build, and the index's own bytes (capacities of its
// vectors) per data key and per listed entry, against the budget of
// 300 bytes per data key plus 8 bytes per listed entry, and the entries
// listed per data key in each of the x, y, r and s families.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cavi.hpp"
#include "bench_sizes.hpp"
#include "synthetic_screen.hpp"

namespace {

using velkora::Family;
using velkora::FamilyMap;
using velkora::Lookup;

template <class T, class A>
std::size_t bytes_of(const std::vector<T, A>& v) {
  return v.capacity() * sizeof(T);
}

struct IndexSize {
  std::size_t record_bytes = 0;  // positions, r and s key positions, and the families' keys, lists and targets
  std::size_t entry_bytes = 0;   // the families' record numbers
  std::size_t stored_entries = 0;  // record numbers held (a run shared by keys counts once)
  std::size_t listed_entries = 0;  // entries of all lists (a shared run counts per key)
  std::size_t bytes() const { return record_bytes + entry_bytes; }
};

IndexSize index_size(const Lookup& l) {
  IndexSize s;
  s.record_bytes = sizeof(Lookup) + bytes_of(l.positions) + bytes_of(l.wide_positions) +
                   bytes_of(l.keys);
  for (const auto& f : l.families) {
    if (!f) continue;
    s.record_bytes += bytes_of(f->keys) + bytes_of(f->lists) + bytes_of(f->targets);
    s.entry_bytes += bytes_of(f->entries);
    s.stored_entries += f->entries.size();
    for (const auto& list : f->lists) s.listed_entries += list.size;
    if (f->per_data_key) s.listed_entries += f->entries.size();
  }
  return s;
}

// Resident-set figures of this process from /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

class NullOutput final : public velkora::Output {
 public:
  void write(std::string_view) override {}
};

// Entries of one family's lists (a shared run counts per key).
double listed_in(const Lookup& l, Family f) {
  double listed = 0;
  for (const auto& list : l.find(f)->lists) listed += static_cast<double>(list.size);
  return listed;
}

int run_one(const velkora::bench::ScreenSpec& spec, const char* design) {
  auto model = velkora::bench::build_screen_model(velkora::bench::make_screen(spec));
  NullOutput out;
  model->set_output(out);

  reset_peak();
  const long rss_before = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  model->build_lookup();
  const auto t1 = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM");

  const auto guard = model->lookup.read();
  const Lookup& lookup = *guard;
  const IndexSize size = index_size(lookup);
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const auto n_data = static_cast<double>(model->hash_td.size());
  const auto listed = static_cast<double>(size.listed_entries);
  const auto stored = static_cast<double>(size.stored_entries);
  const double mib = 1024.0 * 1024.0;
  const double budget = 300.0 * n_data + 8.0 * listed;
  std::printf(
      "N=%.0f %s: build_lookup %.3f s; resident before %.1f MiB, peak growth %.1f MiB\n"
      "  index %.1f MiB = %.1f B per data key (records, keys) + %.1f MiB of entries\n"
      "  entries: %.0f listed (%.1f per data key), %.0f stored: %.2f B per listed entry\n"
      "  budget 300 B per data key + 8 B per listed entry = %.1f MiB: %s\n"
      "  listed per data key: x %.2f, y %.2f, r %.2f, s %.2f\n",
      n_data, design, seconds, static_cast<double>(rss_before) / 1024.0,
      static_cast<double>(peak - rss_before) / 1024.0, static_cast<double>(size.bytes()) / mib,
      static_cast<double>(size.record_bytes) / n_data, static_cast<double>(size.entry_bytes) / mib,
      listed, listed / n_data, stored, static_cast<double>(size.entry_bytes) / listed,
      budget / mib, static_cast<double>(size.bytes()) <= budget ? "within" : "OVER",
      listed_in(lookup, Family::x) / n_data, listed_in(lookup, Family::y) / n_data,
      listed_in(lookup, Family::r) / n_data, listed_in(lookup, Family::s) / n_data);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return velkora::bench::run_sizes(argc, argv, {10'000, 100'000, 1'000'000}, run_one);
}
