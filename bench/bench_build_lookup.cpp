// Benchmark of build_lookup on synthetic screens of 200 genes and 5 samples
// at N = 10k, 100k and 1M data keys (or the N given as arguments).
//
// Each size runs in a child process of its own, so peak memory is its own:
// the peak resident size is reset after the screen is generated and the
// model built, and read back after build_lookup. Prints the time, the peak
// growth during the build, and the index's own bytes (capacities of its
// vectors) per data key and per listed entry, against the budget of
// 300 bytes per data key plus 8 bytes per listed entry.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "cavi.hpp"
#include "synthetic_screen.hpp"

namespace {

using velkora::FamilyMap;
using velkora::Lookup;

template <class T>
std::size_t bytes_of(const std::vector<T>& v) {
  return v.capacity() * sizeof(T);
}

struct IndexSize {
  std::size_t bytes = 0;
  std::size_t stored_entries = 0;  // record numbers held (shared runs once)
  std::size_t listed_entries = 0;  // entries of all lists (shared runs per key)
};

IndexSize index_size(const Lookup& l) {
  IndexSize s;
  s.bytes = sizeof(Lookup) + bytes_of(l.records) + bytes_of(l.positions);
  for (const auto& f : l.families) {
    if (!f) continue;
    s.bytes += bytes_of(f->keys) + bytes_of(f->lists) + bytes_of(f->targets) + bytes_of(f->entries);
    s.stored_entries += f->entries.size();
    for (const auto& list : f->lists) s.listed_entries += list.size;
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

int run_one(std::uint64_t n) {
  velkora::bench::ScreenSpec spec;
  spec.genes = 200;
  spec.samples = 5;
  spec.triples = n / spec.samples;
  auto model = velkora::bench::build_screen_model(velkora::bench::make_screen(spec));
  NullOutput out;
  model->set_output(out);

  reset_peak();
  const long rss_before = status_kib("VmRSS");
  const auto t0 = std::chrono::steady_clock::now();
  model->build_lookup();
  const auto t1 = std::chrono::steady_clock::now();
  const long peak = status_kib("VmHWM");

  const IndexSize size = index_size(*model->lookup.read());
  const double seconds = std::chrono::duration<double>(t1 - t0).count();
  const std::uint64_t data_keys = model->hash_td.size();
  const double budget = 300.0 * static_cast<double>(data_keys) + 8.0 * static_cast<double>(size.listed_entries);
  const double strict = 300.0 * static_cast<double>(data_keys) + 8.0 * static_cast<double>(size.stored_entries);
  std::printf(
      "N=%-8llu time %.3f s | model %.1f MiB, build peak +%.1f MiB | index %.1f MiB = %.1f B/data key"
      " | entries listed %llu stored %llu | budget(listed) %.1f MiB %s, budget(stored) %.1f MiB %s\n",
      static_cast<unsigned long long>(data_keys), seconds, rss_before / 1024.0,
      (peak - rss_before) / 1024.0, size.bytes / 1048576.0,
      static_cast<double>(size.bytes) / static_cast<double>(data_keys),
      static_cast<unsigned long long>(size.listed_entries),
      static_cast<unsigned long long>(size.stored_entries), budget / 1048576.0,
      size.bytes <= budget ? "ok" : "OVER", strict / 1048576.0, size.bytes <= strict ? "ok" : "OVER");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::uint64_t> sizes = {10'000, 100'000, 1'000'000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  }
  for (const std::uint64_t n : sizes) {
    const pid_t pid = fork();
    if (pid == 0) _exit(run_one(n));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "run at N=%llu failed\n", static_cast<unsigned long long>(n));
      return 1;
    }
  }
  return 0;
}
