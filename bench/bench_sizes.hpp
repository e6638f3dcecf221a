// The benchmarks' driver loop: each screen design and size runs in a child
// process of its own, so that one run's peak memory and allocator state do
// not leak into the next run's figures. Command line:
//   [--design plain,repeats] [N...]
// with N the data keys of a screen (the defaults given when none), and the
// designs those of bench_fit.py: "plain", triples drawn uniformly, and
// "repeats", where one draw in ten is a triple that repeats a guide.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "synthetic_screen.hpp"

namespace velkora::bench {

struct ScreenDesign {
  const char* name;
  double repeat_share;
};
inline constexpr ScreenDesign kDesigns[] = {{"plain", 0.0}, {"repeats", 0.1}};

// The screen of N data keys: 200 genes x 3 guides, 5 samples, seed 1.
inline ScreenSpec bench_spec(std::uint64_t n, const ScreenDesign& design) {
  return {.genes = 200, .samples = 5, .triples = n / 5, .seed = 1, .repeat_share = design.repeat_share};
}

// The designs named in a comma-separated list; false on an unknown name.
inline bool parse_designs(std::string_view list, std::vector<ScreenDesign>& out) {
  out.clear();
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    bool known = false;
    for (const ScreenDesign& d : kDesigns) {
      if (name == d.name) {
        out.push_back(d);
        known = true;
      }
    }
    if (!known) return false;
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
  }
  return !out.empty();
}

// RunOne(const ScreenSpec&, const char* design name) -> exit status.
template <class RunOne>
int run_sizes(int argc, char** argv, std::vector<std::uint64_t> sizes, RunOne run_one) {
  std::vector<ScreenDesign> designs(std::begin(kDesigns), std::end(kDesigns));
  std::vector<std::uint64_t> given;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--design") == 0 && i + 1 < argc) {
      if (!parse_designs(argv[++i], designs)) {
        std::fprintf(stderr, "unknown design in %s (designs: plain, repeats)\n", argv[i]);
        return 2;
      }
    } else {
      given.push_back(std::strtoull(argv[i], nullptr, 10));
    }
  }
  if (!given.empty()) sizes = given;
  for (const ScreenDesign& design : designs) {
    for (const std::uint64_t n : sizes) {
      std::fflush(stdout);
      const pid_t pid = fork();
      if (pid == 0) _exit(run_one(bench_spec(n, design), design.name));
      int status = 0;
      waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "run at N=%llu, %s, failed\n", static_cast<unsigned long long>(n), design.name);
        return 1;
      }
    }
  }
  return 0;
}

}  // namespace velkora::bench
