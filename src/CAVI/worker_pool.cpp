// The worker pool: lazy creation, thread count, shutdown around fork.
#include "worker_pool.hpp"

#include <pthread.h>
#include <tbb/global_control.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <unistd.h>

namespace velkora {
namespace {

struct Pool {
  std::mutex mutex;
  bool active = false;
  std::optional<tbb::task_scheduler_handle> handle;
  std::optional<tbb::global_control> limit;
  std::optional<tbb::task_arena> arena;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: atfork handlers may run at exit
  return *p;
}

int requested_threads() noexcept {
  const char* v = std::getenv("VELKORA_NUM_THREADS");
  if (v == nullptr || *v == '\0') return 0;
  for (const char* c = v; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return 0;
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (errno != 0 || n == 0 || n > static_cast<unsigned long long>(INT_MAX)) return 0;
  return static_cast<int>(n);
}

int online_processors() noexcept {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 1) return 1;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

// Caller holds the pool's mutex.
void shutdown_locked(Pool& p) noexcept {
  if (!p.active) return;
  p.arena.reset();  // terminates the arena
  p.limit.reset();
  if (p.handle) (void)tbb::finalize(*p.handle, std::nothrow);  // waits for the threads to leave
  p.handle.reset();
  p.active = false;
}

// Around fork: no section runs (a fit holds the interpreter lock), so the
// scheduler can be taken down; the child and the parent recreate it lazily.
void before_fork() noexcept {
  Pool& p = pool();
  p.mutex.lock();
  shutdown_locked(p);
}
void after_fork() noexcept { pool().mutex.unlock(); }

}  // namespace

int worker_thread_count() {
  const int requested = requested_threads();
  return requested > 0 ? requested : online_processors();
}

tbb::task_arena& worker_arena() {
  static std::once_flag fork_handlers;
  std::call_once(fork_handlers, [] { ::pthread_atfork(before_fork, after_fork, after_fork); });
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.mutex);
  if (!p.active) {
    const int n = worker_thread_count();
    p.handle.emplace(tbb::attach{});
    p.limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
    p.arena.emplace(n);
    p.arena->initialize();
    p.active = true;
  }
  return *p.arena;
}

void shutdown_worker_pool() noexcept {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.mutex);
  shutdown_locked(p);
}

double deterministic_sum(std::span<const double> values) {
  return deterministic_reduce(
      values.size(), 0.0,
      [values](std::size_t begin, std::size_t end, double acc) {
        for (std::size_t i = begin; i < end; ++i) acc = acc + values[i];
        return acc;
      },
      [](double left, double right) { return left + right; });
}

}  // namespace velkora
