// The worker pool: creation after a check of the room for threads, thread
// count and its warnings, shutdown around fork; the team of its threads for
// reductions that go one after another.
#include "worker_pool.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <source_location>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "faults.hpp"
#include "text_escape.hpp"

namespace velkora {
namespace {

// Stack of each worker. A section's work is shallow (one fold per piece, the
// cut's few levels), so 2 MiB is ample; half the scheduler's default, it lets
// twice as many workers fit in a capped address space.
constexpr std::size_t kWorkerStackSize = std::size_t{2} << 20;

// Address space one worker may take as it starts: its stack, and the heap of
// its own that the C library's malloc reserves on the thread's first
// allocation (64 MiB, mapped at twice that while it is being aligned). Under
// an address-space limit the workers are counted at this size, so that their
// heaps, reserved on threads where the scheduler cannot recover from a
// failure, never take the room of another worker's stack.
constexpr std::size_t kWorkerAddressSpace = kWorkerStackSize + (std::size_t{128} << 20);

// Data mappings one worker may take as it starts and runs: its stack, and
// the part of its malloc heap that is made writable (about a quarter MiB
// measured; eight times that here). RLIMIT_DATA counts only these, so under
// that limit the workers are counted at this size, for the same reason.
constexpr std::size_t kWorkerData = kWorkerStackSize + (std::size_t{2} << 20);

// Memory the scheduler may map while it builds an arena: the arena
// itself, the calling thread's own implicit arena and the scheduler's state
// when they do not exist yet, and the first region of the scheduler's
// allocator. Together these take about 4 MiB, whatever the thread count; the
// bound is four times that.
constexpr std::size_t kArenaRoom = std::size_t{16} << 20;

// How long creation waits for every worker to join its first section.
constexpr auto kGatherTimeout = std::chrono::seconds(10);

// How long the room check waits for the kernel to let go of its own threads.
constexpr auto kReleaseTimeout = std::chrono::seconds(2);

struct Pool {
  std::mutex mutex;
  bool active = false;
  std::optional<tbb::task_scheduler_handle> handle;
  std::optional<tbb::global_control> stack;
  std::optional<tbb::global_control> limit;
  std::optional<tbb::task_arena> arena;
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed: atfork handlers may run at exit
  return *p;
}

const char* setting_text() noexcept { return std::getenv("VELKORA_NUM_THREADS"); }

// The count VELKORA_NUM_THREADS holds, or 0 when it holds none (unset, empty,
// or anything but decimal digits naming 1 to INT_MAX).
int requested_threads() noexcept {
  const char* v = setting_text();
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

// One line on standard error, written whole.
void warn(const std::string& line) noexcept { (void)std::fputs(line.c_str(), stderr); }

// Once per process: a setting that is present but not used as it stands.
void report_setting_once(int threads) {
  static std::atomic<bool> reported{false};
  const char* v = setting_text();
  if (v == nullptr || *v == '\0') return;
  const int requested = requested_threads();
  if (requested > 0 && requested <= max_worker_threads()) return;
  if (reported.exchange(true)) return;
  std::string line = "Velkora: VELKORA_NUM_THREADS=";
  append_quoted(line, v);
  if (requested > 0) {
    line += " is more than the worker pool can run; it runs " + std::to_string(threads) +
            " threads, its maximum\n";
  } else {
    line += " is not a positive count; the worker pool runs its default of " + std::to_string(threads) +
            " threads, one per online processor\n";
  }
  warn(line);
}

// Once per process: a pool cut down to fit the process's limits.
void report_limited_once(int threads, int asked, const std::string& reason) {
  static std::atomic<bool> reported{false};
  if (reported.exchange(true)) return;
  warn("Velkora: the process's limits leave room for " + std::to_string(threads) + " of the " +
       std::to_string(asked) + " threads the worker pool asks for (" + reason + "); it runs " + std::to_string(threads) + "\n");
}

// Parks the threads of the room check until all of them have started.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

void* wait_at_gate(void* arg) noexcept {
  Gate& gate = *static_cast<Gate*>(arg);
  try {
    std::unique_lock<std::mutex> hold(gate.mutex);
    gate.opened.wait(hold, [&gate] { return gate.open; });
  } catch (...) {
    // A lock that fails only ends this thread's share of the check early.
  }
  return nullptr;
}

struct Room {
  int threads = 0;  // how many of the wanted threads started
  int error = 0;    // why the next one did not (0 when all started)
};

// The number on the `field` line of /proc/self/status ("Threads:",
// "VmSize:", ...); nullopt when it cannot be read.
std::optional<unsigned long long> status_number(const char* field) noexcept {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return std::nullopt;
  const std::size_t length = std::strlen(field);
  std::optional<unsigned long long> number;
  char line[256];
  while (std::fgets(line, sizeof line, status) != nullptr) {
    unsigned long long value = 0;
    if (std::strncmp(line, field, length) == 0 && std::sscanf(line + length, " %llu", &value) == 1) {
      number = value;
      break;
    }
  }
  (void)std::fclose(status);
  return number;
}

// The number of threads of this process as the kernel counts them (a joined
// thread stays counted, against the process-count limit too, until the
// kernel has released it); 0 when it cannot be read.
long threads_in_process() noexcept {
  return static_cast<long>(status_number("Threads:").value_or(0));
}

// Starts up to `wanted` threads with the workers' stack size, all alive at
// once, then lets them end and joins them: how many threads the process can
// hold right now. Returns once the kernel has let go of them, so that the
// workers started next find the room they left. Calling thread; throws
// std::bad_alloc only.
Room room_for_threads(int wanted) {
  const long before = threads_in_process();
  std::vector<pthread_t> started;
  started.reserve(static_cast<std::size_t>(wanted));
  Gate gate;
  Room room;
  pthread_attr_t attr;
  room.error = ::pthread_attr_init(&attr);
  if (room.error == 0) room.error = ::pthread_attr_setstacksize(&attr, kWorkerStackSize);
  while (room.error == 0 && static_cast<int>(started.size()) < wanted) {
    pthread_t t;
    room.error = ::pthread_create(&t, &attr, wait_at_gate, &gate);
    if (room.error == 0) started.push_back(t);
  }
  (void)::pthread_attr_destroy(&attr);
  {
    const std::lock_guard<std::mutex> hold(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (const pthread_t t : started) (void)::pthread_join(t, nullptr);
  room.threads = static_cast<int>(started.size());
  const auto deadline = std::chrono::steady_clock::now() + kReleaseTimeout;
  while (!started.empty() && threads_in_process() > before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return room;
}

// How much of a resource the process uses now, in bytes: the `field` line of
// /proc/self/status (given in kB); nullopt when it cannot be read.
std::optional<unsigned long long> used_now(const char* field) noexcept {
  const std::optional<unsigned long long> kb = status_number(field);
  if (!kb) return std::nullopt;
  return *kb * 1024;
}

// The bytes the soft limit `resource` leaves beside what the process uses of
// it now (`field` of /proc/self/status); nullopt when there is no limit or
// the use cannot be read.
std::optional<unsigned long long> room_within(decltype(RLIMIT_AS) resource, const char* field) noexcept {
  rlimit limit{};
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  const std::optional<unsigned long long> used = used_now(field);
  if (!used) return std::nullopt;
  return *used >= limit.rlim_cur ? 0 : limit.rlim_cur - *used;
}

// How many workers of `per_worker` bytes fit in the room the limit
// `resource` leaves beside what the process uses of it now (`field` of
// /proc/self/status); INT_MAX without a limit.
int workers_within(decltype(RLIMIT_AS) resource, const char* field, std::size_t per_worker) noexcept {
  const std::optional<unsigned long long> room = room_within(resource, field);
  if (!room) return INT_MAX;
  const unsigned long long fit = *room / per_worker;
  return fit > INT_MAX ? INT_MAX : static_cast<int>(fit);
}

// The scheduler does not survive an allocation that fails while it builds an
// arena: it then destroys the arena's task queues whole, those not yet built
// among them, and frees whatever their uninitialised memory points to. So an
// arena is built only where the limits on the address space (RLIMIT_AS) and
// on the data mappings (RLIMIT_DATA, which malloc's heap counts against)
// leave room for all it allocates; with less, memory counts as exhausted
// before the scheduler is touched. Throws std::bad_alloc only.
void require_room_for_an_arena() {
  for (const auto& [resource, field] : {std::pair{RLIMIT_AS, "VmSize:"}, std::pair{RLIMIT_DATA, "VmData:"}}) {
    const std::optional<unsigned long long> room = room_within(resource, field);
    if (room && *room < kArenaRoom) throw std::bad_alloc();
  }
}

// Runs one section in which each of the arena's `threads` threads holds a
// piece until all have come in (or the timeout passes), so that the scheduler
// starts every worker now, while the room checked for them is still free,
// and not later from its own threads.
void gather_workers(tbb::task_arena& arena, int threads) {
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  const auto deadline = std::chrono::steady_clock::now() + kGatherTimeout;
  arena.execute([&] {
    tbb::parallel_for(
        0, threads,
        [&](int) {
          std::unique_lock<std::mutex> hold(mutex);
          if (++arrived == threads) {
            all_in.notify_all();
          } else {
            all_in.wait_until(hold, deadline, [&] { return arrived >= threads; });
          }
        },
        tbb::simple_partitioner());
  });
}

// Caller holds the pool's mutex. Also tidies a pool whose start failed.
void shutdown_locked(Pool& p) noexcept {
  p.arena.reset();  // terminates the arena
  p.limit.reset();
  p.stack.reset();
  if (p.handle) (void)tbb::finalize(*p.handle, std::nothrow);  // waits for the threads to leave
  p.handle.reset();
  p.active = false;
}

[[noreturn]] void raise_start_fault(const std::string& reason,
                                    std::source_location where = std::source_location::current()) {
  raise_fault("the worker pool could not start its threads: " + reason, where);
}

// Caller holds the pool's mutex. Sets up the scheduler for `threads` threads,
// up to the point where it would start workers. Throws std::bad_alloc, before
// it changes anything, when the process's limits leave too little room for
// the arena.
void set_up_locked(Pool& p, int threads) {
  require_room_for_an_arena();
  p.arena.reset();
  p.limit.reset();
  p.limit.emplace(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
  p.arena.emplace(threads);
  p.arena->initialize();
}

// Around fork: no section runs (a fit holds the interpreter lock), so the
// scheduler can be taken down; the child and the parent recreate it lazily.
void before_fork() noexcept {
  Pool& p = pool();
  p.mutex.lock();
  if (p.active) shutdown_locked(p);
}
void after_fork() noexcept { pool().mutex.unlock(); }

// Caller holds the pool's mutex; the pool is not active. The scheduler's own
// memory is set up first, on this thread, so that the room check measures
// what is left for the workers. A process whose limits leave room for no
// worker gets a pool of the calling thread alone, which gives the same
// results; the pool is active after every start but a refused one. Returns
// the scheduler's reason when it refuses to start (the pool is then left
// unstarted); throws std::bad_alloc only.
std::optional<std::string> start_locked(Pool& p) {
  const int asked = worker_thread_count();
  report_setting_once(asked);
  try {
    p.handle.emplace(tbb::attach{});
    p.stack.emplace(tbb::global_control::thread_stack_size, kWorkerStackSize);
    set_up_locked(p, asked);
    if (asked > 1) {
      const int by_space = workers_within(RLIMIT_AS, "VmSize:", kWorkerAddressSpace);
      const int by_data = workers_within(RLIMIT_DATA, "VmData:", kWorkerData);
      const Room room = room_for_threads(std::min({asked - 1, by_space, by_data}));
      const int workers = std::min({asked - 1, by_space, by_data, room.threads});
      if (workers < asked - 1) {
        const std::string reason = room.error != 0 ? std::system_category().message(room.error)
                                   : by_space <= by_data ? "the address-space limit leaves too little room"
                                                         : "the data limit leaves too little room";
        set_up_locked(p, workers + 1);
        report_limited_once(workers + 1, asked, reason);
      }
      if (workers > 0) gather_workers(*p.arena, workers + 1);
    }
  } catch (const std::bad_alloc&) {
    shutdown_locked(p);
    throw;
  } catch (const std::exception& e) {
    shutdown_locked(p);
    return std::string(e.what());
  }
  p.active = true;
  return std::nullopt;
}

// The started pool's arena, starting it if need be; nullptr with the
// scheduler's reason in `refusal` when it refuses to start.
tbb::task_arena* started_arena(std::string& refusal) {
  install_worker_pool_fork_handlers();
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.mutex);
  if (!p.active) {
    if (std::optional<std::string> reason = start_locked(p)) {
      refusal = std::move(*reason);
      return nullptr;
    }
  }
  return &*p.arena;
}

}  // namespace

int max_worker_threads() noexcept {
  const int online = online_processors();
  return std::max(256, online > INT_MAX / 4 ? INT_MAX : 4 * online);
}

int worker_thread_count() {
  const int requested = requested_threads();
  return requested > 0 ? std::min(requested, max_worker_threads()) : online_processors();
}

void install_worker_pool_fork_handlers() noexcept {
  static const bool installed = ::pthread_atfork(before_fork, after_fork, after_fork) == 0;
  (void)installed;
}

tbb::task_arena& worker_arena() {
  std::string refusal;
  tbb::task_arena* arena = started_arena(refusal);
  if (arena == nullptr) raise_start_fault(refusal);
  return *arena;
}

int running_worker_threads() {
  std::string refusal;
  tbb::task_arena* arena = started_arena(refusal);
  return arena == nullptr ? 0 : arena->max_concurrency();
}

void shutdown_worker_pool() noexcept {
  Pool& p = pool();
  std::lock_guard<std::mutex> hold(p.mutex);
  if (p.active) shutdown_locked(p);
}

void cut_bounds(std::size_t n, std::vector<std::size_t>& bounds) {
  bounds.clear();
  const auto walk = [&bounds](const auto& self, std::size_t begin, std::size_t end) -> void {
    if (end - begin <= kPieceSize) {
      bounds.push_back(begin);
      return;
    }
    const std::size_t middle = begin + (end - begin) / 2;
    self(self, begin, middle);
    self(self, middle, end);
  };
  walk(walk, 0, n);
  bounds.push_back(n);
}

namespace {

// How long a member spins on the team's epoch before it sleeps on it: longer
// than the calling thread takes between two keys' reductions (a store under
// a write guard), far shorter than a step.
constexpr auto kTeamSpin = std::chrono::microseconds(50);

inline void cpu_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A member's next unclaimed leaf, tagged with the epoch of the reduction it
// belongs to (high 32 bits), so that a member still busy with an earlier
// reduction can never claim a leaf of a later one.
struct alignas(64) TeamCursor {
  std::atomic<std::uint64_t> next{0};
};

constexpr std::uint64_t kLeafMask = 0xffffffffu;

}  // namespace

// What the calling thread and the members share. The reduction's
// description is written by the calling thread before it publishes the
// epoch, and read by the members after they see it; a member uses what it
// read only once it has claimed a leaf tagged with that epoch, which the
// calling thread cannot have moved past.
struct PieceTeam::State {
  alignas(64) std::atomic<std::uint32_t> epoch{0};
  std::atomic<bool> stop{false};
  alignas(64) std::atomic<Piece> piece{nullptr};
  std::atomic<const void*> job{nullptr};
  std::atomic<std::size_t> leaves{0};
  alignas(64) std::atomic<std::size_t> completed{0};
  int members = 1;
  std::uint32_t next_epoch = 0;  // calling thread only
  std::unique_ptr<TeamCursor[]> cursors;
  tbb::task_arena* arena = nullptr;
  std::optional<tbb::task_group> group;

  // Folds every leaf of reduction `e` it can claim, its own (those of member
  // k) first, then those of the other members in turn.
  void work(int k, std::uint32_t e) noexcept {
    const std::size_t n = leaves.load(std::memory_order_relaxed);
    const auto fold = piece.load(std::memory_order_relaxed);
    const void* const of = job.load(std::memory_order_relaxed);
    const auto m = static_cast<std::size_t>(members);
    for (std::size_t s = 0; s < m; ++s) {
      const std::size_t owner = (static_cast<std::size_t>(k) + s) % m;
      const std::uint64_t end = (owner + 1) * n / m;
      std::atomic<std::uint64_t>& cursor = cursors[owner].next;
      std::uint64_t at = cursor.load(std::memory_order_relaxed);
      while ((at >> 32) == e && (at & kLeafMask) < end) {
        if (!cursor.compare_exchange_weak(at, at + 1, std::memory_order_acquire, std::memory_order_relaxed))
          continue;
        fold(of, static_cast<std::size_t>(at & kLeafMask));
        completed.fetch_add(1, std::memory_order_release);
        at = cursor.load(std::memory_order_relaxed);
      }
    }
  }

  // The loop of member k, until the team stops.
  void member(int k) noexcept {
    std::uint32_t seen = 0;
    for (;;) {
      std::uint32_t e = epoch.load(std::memory_order_acquire);
      if (e == seen) {
        const auto until = std::chrono::steady_clock::now() + kTeamSpin;
        for (unsigned spins = 1; e == seen; ++spins) {
          cpu_pause();
          e = epoch.load(std::memory_order_acquire);
          if (e == seen && spins % 64 == 0 && std::chrono::steady_clock::now() >= until) {
            epoch.wait(seen, std::memory_order_acquire);
            e = epoch.load(std::memory_order_acquire);
          }
        }
      }
      if (stop.load(std::memory_order_acquire)) return;
      seen = e;
      work(k, e);
    }
  }
};

namespace {

// Tells the members to leave and waits until every enqueued member has run
// (one that had not started yet leaves as soon as it starts).
void stop_members(PieceTeam::State& st) noexcept {
  st.stop.store(true, std::memory_order_relaxed);
  st.epoch.store(++st.next_epoch, std::memory_order_release);
  st.epoch.notify_all();
  try {
    st.arena->execute([&st] { st.group->wait(); });
  } catch (...) {
    // The members do not throw; a wait that fails leaves nothing to undo.
  }
  st.group.reset();
}

}  // namespace

PieceTeam::PieceTeam() : state_(std::make_unique<State>()) {
  tbb::task_arena& arena = worker_arena();
  const int threads = arena.max_concurrency();
  state_->cursors = std::make_unique<TeamCursor[]>(static_cast<std::size_t>(std::max(threads, 1)));
  if (threads <= 1) return;
  state_->arena = &arena;
  state_->group.emplace();
  State* const st = state_.get();
  try {
    for (int k = 1; k < threads; ++k) {
      arena.enqueue(st->group->defer([st, k] { st->member(k); }));
      st->members = k + 1;
    }
  } catch (...) {
    // The members enqueued so far leave at once; then the fault goes on.
    stop_members(*st);
    throw;
  }
}

PieceTeam::~PieceTeam() {
  if (state_->group) stop_members(*state_);
}

int PieceTeam::members() const noexcept { return state_->members; }

void PieceTeam::run(std::size_t leaves, Piece piece, const void* job) {
  State& st = *state_;
  const std::uint32_t e = ++st.next_epoch;
  const auto m = static_cast<std::size_t>(st.members);
  st.completed.store(0, std::memory_order_relaxed);
  st.piece.store(piece, std::memory_order_relaxed);
  st.job.store(job, std::memory_order_relaxed);
  st.leaves.store(leaves, std::memory_order_relaxed);
  for (std::size_t k = 0; k < m; ++k)
    st.cursors[k].next.store((std::uint64_t{e} << 32) | (k * leaves / m), std::memory_order_relaxed);
  st.epoch.store(e, std::memory_order_release);
  if (m > 1) st.epoch.notify_all();
  st.work(0, e);
  while (st.completed.load(std::memory_order_acquire) != leaves) cpu_pause();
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
