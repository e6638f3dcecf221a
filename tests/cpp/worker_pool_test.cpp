// The worker pool: the fixed cut of its sums, its thread count and its cap,
// a pool cut down or refused under an address-space or data limit, a start that runs
// out of memory, bitwise equal fits whatever the thread count, and a fit in a
// forked child.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "pass_fixture.hpp"
#include "synthetic_screen.hpp"
#include "worker_pool.hpp"

namespace velkora {
namespace {

using testing::same_snapshot;
using testing::Snapshot;
using testing::ThreadSetting;

// Halves recursively (left floor(n/2)) down to pieces of at most 1024,
// each summed left to right from +0.0.
double reference_sum(std::span<const double> v) {
  if (v.size() <= kPieceSize) {
    double acc = 0.0;
    for (double x : v) acc = acc + x;
    return acc;
  }
  const std::size_t left = v.size() / 2;
  return reference_sum(v.first(left)) + reference_sum(v.subspan(left));
}

TEST(WorkerPool, SumCutsIntoHalvesOfAtMost1024) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (const std::size_t n : {0, 1, 2, 1023, 1024, 1025, 2049, 3001, 100003}) {
    std::vector<double> v(n);
    for (double& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
    const double expected = reference_sum(v);
    for (const char* threads : {"1", "3", "8"}) {
      ThreadSetting setting(threads);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(deterministic_sum(v)), std::bit_cast<std::uint64_t>(expected))
          << n << " values, " << threads << " threads";
    }
    // The same cut folded wholly on the calling thread.
    const double here = deterministic_reduce_here(
        0, v.size(), 0.0,
        [&v](std::size_t begin, std::size_t end, double acc) {
          for (std::size_t j = begin; j < end; ++j) acc = acc + v[j];
          return acc;
        },
        [](double left, double right) { return left + right; });
    EXPECT_EQ(std::bit_cast<std::uint64_t>(here), std::bit_cast<std::uint64_t>(expected)) << n << " values here";
  }
  const std::vector<double> negative_zeros(3000, -0.0);
  EXPECT_FALSE(std::signbit(deterministic_sum(negative_zeros)));
  EXPECT_FALSE(std::signbit(deterministic_sum(std::span<const double>(negative_zeros).first(5))));
}

// Reductions run inside for_each_index, several at once, give the bits the
// calling thread's reduction gives for each list alone.
TEST(WorkerPool, ReductionsInsideForEachIndexMatchTheCallingThreads) {
  std::mt19937_64 rng(8);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<std::vector<double>> lists;
  for (const std::size_t n : {0, 1, 1024, 1025, 3000, 7, 5000, 2049}) {
    std::vector<double>& v = lists.emplace_back(n);
    for (double& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
  }
  for (const char* threads : {"1", "2", "8"}) {
    ThreadSetting setting(threads);
    std::vector<double> in_section(lists.size());
    for_each_index(lists.size(), [&](std::size_t i) {
      const std::span<const double> v = lists[i];
      in_section[i] = deterministic_reduce_in_section(
          v.size(), 0.0,
          [v](std::size_t begin, std::size_t end, double acc) {
            for (std::size_t j = begin; j < end; ++j) acc = acc + v[j];
            return acc;
          },
          [](double left, double right) { return left + right; });
    });
    for (std::size_t i = 0; i < lists.size(); ++i)
      EXPECT_EQ(std::bit_cast<std::uint64_t>(in_section[i]), std::bit_cast<std::uint64_t>(reference_sum(lists[i])))
          << lists[i].size() << " values, " << threads << " threads";
  }
}

// A team's reductions, one after another as the x and y steps run them, of
// lengths equal and unequal in turn: the bits of the calling thread's reduction, the same leaves and the same
// joins (a reduction to text, "[begin,end)" per leaf, "(left right)" per
// join); with the team alive, a section started from the calling thread
// (the checked path of a key) still completes, with its own bits.
TEST(WorkerPool, TeamReductionsMatchTheFixedCut) {
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<std::vector<double>> lists;
  for (const std::size_t n : {15000, 15000, 15000, 0, 1, 1024, 1025, 2048, 2049, 5000, 4096, 4097, 100003, 3001}) {
    std::vector<double>& v = lists.emplace_back(n);
    for (double& x : v) x = std::ldexp(mantissa(rng), exponent(rng));
  }
  const auto text_leaf = [](std::size_t begin, std::size_t end, std::string acc) {
    return acc + "[" + std::to_string(begin) + "," + std::to_string(end) + ")";
  };
  const auto text_join = [](const std::string& left, const std::string& right) {
    return "(" + left + " " + right + ")";
  };
  for (const char* threads : {"1", "2", "3", "8"}) {
    ThreadSetting setting(threads);
    PieceTeam team;
    EXPECT_EQ(team.members(), worker_arena().max_concurrency()) << threads << " threads";
    for (int round = 0; round < 3; ++round) {
      for (const std::vector<double>& list : lists) {
        const std::span<const double> v = list;
        const double expected = reference_sum(v);
        const auto leaf = [v](std::size_t begin, std::size_t end, double acc) {
          for (std::size_t j = begin; j < end; ++j) acc = acc + v[j];
          return acc;
        };
        const auto join = [](double left, double right) { return left + right; };
        const std::string where = std::to_string(v.size()) + " values, " + threads + " threads";
        EXPECT_EQ(std::bit_cast<std::uint64_t>(team.reduce(v.size(), 0.0, leaf, join)),
                  std::bit_cast<std::uint64_t>(expected))
            << where;
        EXPECT_EQ(team.reduce(v.size(), std::string(), text_leaf, text_join),
                  deterministic_reduce_here(0, v.size(), std::string(), text_leaf, text_join))
            << where;
      }
      // A section of the pool while the team holds its threads.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(deterministic_sum(lists[12])),
                std::bit_cast<std::uint64_t>(reference_sum(lists[12])))
          << threads << " threads, section beside the team";
    }
  }
}

// Teams made and dropped in a row, some without a reduction (their members
// may not have come in yet when they are told to leave), and sections of
// the pool between them.
TEST(WorkerPool, TeamsComeAndGo) {
  std::vector<double> v(9000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = 1.0 / double(i + 1);
  const double expected = reference_sum(v);
  const auto leaf = [&v](std::size_t begin, std::size_t end, double acc) {
    for (std::size_t j = begin; j < end; ++j) acc = acc + v[j];
    return acc;
  };
  const auto join = [](double left, double right) { return left + right; };
  for (const char* threads : {"2", "8"}) {
    ThreadSetting setting(threads);
    for (int i = 0; i < 50; ++i) {
      {
        PieceTeam team;
        if (i % 2 == 0) {
          EXPECT_EQ(team.reduce(v.size(), 0.0, leaf, join), expected);
        }
      }
      EXPECT_EQ(deterministic_sum(v), expected);
    }
  }
}

TEST(WorkerPool, ThreadCountFromTheEnvironment) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  const int fallback = online < 1 ? 1 : static_cast<int>(online);
  struct Case {
    const char* value;
    int expected;
  };
  for (const Case& c : {Case{"3", 3}, Case{"1", 1}, Case{"12", 12}, Case{"0", fallback}, Case{"-2", fallback},
                        Case{"2x", fallback}, Case{"", fallback}, Case{"99999999999", fallback},
                        Case{nullptr, fallback}, Case{"100000", max_worker_threads()}}) {
    ThreadSetting setting(c.value);
    EXPECT_EQ(worker_thread_count(), c.expected) << (c.value ? c.value : "unset");
    EXPECT_EQ(worker_arena().max_concurrency(), c.expected) << (c.value ? c.value : "unset");
  }
}

TEST(WorkerPool, CapIsFourPerProcessorAndAtLeast256) {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  EXPECT_EQ(max_worker_threads(), std::max(256L, 4 * online));
}

// What the process uses now of what the `field` line of /proc/self/status
// counts, in bytes; 0 when it cannot be read.
unsigned long long used_now(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return 0;
  unsigned long long kb = 0;
  char line[256];
  const std::size_t length = std::strlen(field);
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, field, length) == 0) (void)std::sscanf(line + length, " %llu", &kb);
  }
  std::fclose(status);
  return kb * 1024;
}

// Runs `body` in a forked child in which the soft and hard limit `resource`
// leave `extra_mib` beyond what the process uses of it (`field` of
// /proc/self/status); the child's exit status, or -signal.
int in_child_with_limit(decltype(RLIMIT_AS) resource, const char* field, std::size_t extra_mib, int (*body)()) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);  // a hung scheduler ends the child instead of the test run
    const unsigned long long used = used_now(field);
    if (used == 0) ::_exit(90);
    const rlim_t cap = used + (extra_mib << 20);
    const rlimit limit{cap, cap};
    if (::setrlimit(resource, &limit) != 0) ::_exit(91);
    ::_exit(body());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

int in_child_with_address_space(std::size_t extra_mib, int (*body)()) {
  return in_child_with_limit(RLIMIT_AS, "VmSize:", extra_mib, body);
}

// A list long enough to reach the pool, for the children below to sum
// (`shared`), and its sum with the fixed cut (`expected`).
std::vector<double> values_to_share;
std::span<const double> shared;
double expected = 0.0;

void share_values() {
  values_to_share.resize(100003);
  for (std::size_t i = 0; i < values_to_share.size(); ++i)
    values_to_share[i] = std::ldexp(1.0 + static_cast<double>(i % 7), -static_cast<int>(i % 40));
  shared = values_to_share;
  expected = reference_sum(shared);
}

TEST(WorkerPool, AddressSpaceLimitShrinksThePoolDownToTheCallingThread) {
  ThreadSetting setting("64");
  share_values();
  // Little room: no worker can be started safely, so the calling thread runs
  // the section alone, with the same sum, settled once and said once, with
  // no fault diagnostic.
  EXPECT_EQ(in_child_with_address_space(32, [] {
              ::testing::internal::CaptureStderr();
              try {
                const bool same = deterministic_sum(shared) == expected && deterministic_sum(shared) == expected;
                const int threads = worker_arena().max_concurrency();
                const std::string err = ::testing::internal::GetCapturedStderr();
                if (!same || threads != 1) return 1;
                if (err.find("faulted") != std::string::npos) return 3;
                return err == "Velkora: the process's limits leave room for 1 of the 64 threads the worker pool "
                              "asks for (the address-space limit leaves too little room); it runs 1\n"
                           ? 0
                           : 4;
              } catch (const Fault&) {
                return 2;
              }
            }),
            0);
  // Room for a few workers: fewer threads, the same sum.
  EXPECT_EQ(in_child_with_address_space(600, [] {
              const int threads = worker_arena().max_concurrency();
              if (threads < 2 || threads >= 64) return 1;
              return deterministic_sum(shared) == expected ? 0 : 2;
            }),
            0);
}

// Under a limit on data mappings the workers' stacks fit, but the writable
// part of each worker's malloc heap counts too: the pool leaves room for
// both, and says which limit cut it down.
TEST(WorkerPool, DataLimitShrinksThePool) {
  ThreadSetting setting("64");
  share_values();
  EXPECT_EQ(in_child_with_limit(RLIMIT_DATA, "VmData:", 128, [] {
              ::testing::internal::CaptureStderr();
              const bool same = deterministic_sum(shared) == expected;
              const int threads = worker_arena().max_concurrency();
              const std::string err = ::testing::internal::GetCapturedStderr();
              if (!same) return 1;
              if (threads < 2 || threads >= 64) return 2;
              return err.find("(the data limit leaves too little room)") != std::string::npos ? 0 : 3;
            }),
            0);
}

// Starts the pool in forked children whose heap is full but for a stretch of
// stale bytes, under a limit that leaves no room to map more: the scheduler
// then runs out of memory at a different allocation in each child, and must
// end in std::bad_alloc (or a started pool), never with a signal. Stale
// bytes matter: memory the scheduler gets uninitialised and abandons half
// built is freed as if it held pointers.
struct FullHeapLimit {
  const char* name;
  decltype(RLIMIT_AS) resource;
  const char* field;  // of /proc/self/status: how much of the limit is in use
};

// The sanitizer's allocator ends the process when memory runs out.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorEndsTheProcessWhenFull = true;
#else
constexpr bool kAllocatorEndsTheProcessWhenFull = false;
#endif

constexpr std::size_t kStaleBytes = std::size_t{120} << 10;  // below malloc's mmap threshold
char* stale = nullptr;
const FullHeapLimit* full_heap_limit = nullptr;
std::size_t free_stale_bytes = 0;

// Child only: caps the soft limit at what is in use now, then takes every
// free byte of the heap except the last `free_stale_bytes` of `stale`.
int start_the_pool_with_a_full_heap() {
  rlimit limit{};
  const unsigned long long used = used_now(full_heap_limit->field);
  if (used == 0 || ::getrlimit(full_heap_limit->resource, &limit) != 0) return 91;
  limit.rlim_cur = used;
  if (::setrlimit(full_heap_limit->resource, &limit) != 0) return 92;
  // Every size down to the smallest, so that no bin keeps a free chunk; the
  // blocks are chained through their first word and never freed.
  void* taken = nullptr;
  const auto take_all = [&taken](std::size_t size) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = taken;
      taken = block;
    }
  };
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{64} << 10, std::size_t{4} << 10}) take_all(size);
  for (std::size_t size = 2048; size >= 16; size -= 8) take_all(size);
  if (free_stale_bytes > 0 && std::realloc(stale, kStaleBytes - free_stale_bytes) != stale) return 93;
  try {
    (void)worker_arena();
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const Fault&) {
    return 94;
  }
}

TEST(WorkerPool, StartThatRunsOutOfMemoryNeverEndsTheProcess) {
  if (kAllocatorEndsTheProcessWhenFull) GTEST_SKIP() << "the allocator ends the process when memory runs out";
  ThreadSetting setting("8");
  stale = static_cast<char*>(std::malloc(kStaleBytes));
  ASSERT_NE(stale, nullptr);
  std::memset(stale, 0xA5, kStaleBytes);
  for (const FullHeapLimit& limit :
       {FullHeapLimit{"address space", RLIMIT_AS, "VmSize:"}, FullHeapLimit{"data", RLIMIT_DATA, "VmData:"}}) {
    full_heap_limit = &limit;
    std::vector<std::string> failed;
    for (free_stale_bytes = 0; free_stale_bytes < kStaleBytes - 4096; free_stale_bytes += 256) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::alarm(20);  // a hung scheduler ends the child instead of the test run
        ::_exit(start_the_pool_with_a_full_heap());
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      if (WIFSIGNALED(status)) {
        failed.push_back(std::to_string(free_stale_bytes) + " bytes free: signal " + std::to_string(WTERMSIG(status)));
      } else if (WEXITSTATUS(status) != 0) {
        failed.push_back(std::to_string(free_stale_bytes) + " bytes free: exit " + std::to_string(WEXITSTATUS(status)));
      }
    }
    EXPECT_TRUE(failed.empty()) << limit.name << " limit: " << failed.size() << " children failed, first "
                                << failed.front();
  }
  std::free(stale);
}

// The number of distinct threads that ran the pieces of one long section.
std::size_t threads_taking_part() {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  const int pieces = deterministic_reduce(
      64 * kPieceSize, 0,
      [&](std::size_t, std::size_t, int acc) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::lock_guard<std::mutex> hold(mutex);
        seen.insert(std::this_thread::get_id());
        return acc + 1;
      },
      [](int a, int b) { return a + b; });
  return pieces == 64 ? seen.size() : 0;
}

TEST(WorkerPool, SectionsRunOnSeveralThreads) {
  ThreadSetting setting("4");
  EXPECT_GT(threads_taking_part(), 1u);
}

// A synthetic screen whose y and MAE lists are longer than one piece,
// started away from the all-zero point, fitted by start_CAVI (index built
// by build_lookup) for three passes.
class ScreenFit {
 public:
  ScreenFit() {
    bench::ScreenSpec spec;
    spec.genes = 20;
    spec.samples = 3;
    spec.triples = 3000;
    spec.seed = 9;
    inputs_ = bench::make_screen(spec);
    std::fill(inputs_.all_y.begin(), inputs_.all_y.end(), 0.5);
    std::fill(inputs_.all_r.begin(), inputs_.all_r.end(), 0.1);
    std::fill(inputs_.all_s.begin(), inputs_.all_s.end(), 0.2);
    inputs_.MAX_ITERATIONS = 2;
    inputs_.force = true;
    inputs_.MAE_THRESHOLD = -1;
  }
  Snapshot run() const {
    auto m = bench::build_screen_model(inputs_);
    m->start_CAVI();
    return testing::snapshot(*m);
  }

 private:
  CaviInputs inputs_;
};

TEST(WorkerPool, FitIsBitwiseEqualWithOneTwoThreeAndEightThreads) {
  ScreenFit fit;
  std::optional<Snapshot> one;
  for (const char* threads : {"1", "2", "3", "8"}) {
    ThreadSetting setting(threads);
    const Snapshot s = fit.run();
    ASSERT_EQ(s.MAE.size(), 4u);
    EXPECT_NE(s.MAE[3], s.MAE[2]);  // the fit moves
    if (!one) {
      one = s;
    } else {
      EXPECT_TRUE(same_snapshot(*one, s)) << threads << " threads";
    }
  }
}

TEST(WorkerPool, FitInChildForkedAfterAFitInTheParent) {
  ThreadSetting setting("4");
  ScreenFit fit;
  const Snapshot parent = fit.run();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(120);  // a hung scheduler ends the child instead of the test run
    const bool same = same_snapshot(parent, fit.run());
    // The child's pool has threads of its own again.
    ::_exit(!same ? 1 : threads_taking_part() > 1 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(same_snapshot(parent, fit.run()));  // the parent goes on too
}

}  // namespace
}  // namespace velkora
