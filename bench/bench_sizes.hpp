// The benchmarks' driver loop: each screen size runs in a child process of
// its own, so that one size's peak memory and allocator state do not leak
// into the next size's figures. Sizes come from the command line, or the
// defaults given.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velkora::bench {

template <class RunOne>
int run_sizes(int argc, char** argv, std::vector<std::uint64_t> sizes, RunOne run_one) {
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

}  // namespace velkora::bench
