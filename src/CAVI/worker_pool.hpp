// The process-wide worker pool and the one parallel primitive the passes use:
// a reduction over [0, n) whose grouping never depends on the thread count.
//
// The pool is a oneTBB arena created on first use with one thread per online
// processor, or the positive count in VELKORA_NUM_THREADS up to a cap
// (max_worker_threads()). Those threads include the calling thread, which
// takes part in each section it hands out and returns when the section is
// complete. Handlers registered with pthread_atfork shut the scheduler down
// before a fork and let the next section recreate it, so a child forked after
// a fit can fit again.
//
// Starting the pool never ends the process. The scheduler starts its threads
// lazily and from its own threads, where a failed pthread_create cannot be
// caught, so the pool first checks on the calling thread how many threads the
// process's limits let it start: it starts them, parked, and counts; under an
// address-space limit it also counts each worker with the malloc heap the C
// library reserves for a new thread, and under a limit on data mappings with
// the part of that heap made writable. Once the kernel has let go of the
// check's threads it brings every worker in at once, while that room is
// still free, rather than leaving the scheduler to start them one by one in
// later sections. An arena is built only where the
// process's limits leave room for all that the scheduler allocates meanwhile,
// since an allocation that fails inside it leaves the process corrupt; with
// less, starting fails as memory exhausted. Fewer threads than asked change no
// result, only speed; when not even one worker fits, the calling thread runs
// every section alone. This is settled once, when the pool starts. A setting
// that is not a positive count, a count above the cap, and a pool cut down by
// the limits are each reported once per process on standard error; only a
// scheduler that refuses to start is a fault.
// Cost: on creation, one short-lived thread per worker for the check;
// nothing on later sections.
//
// Cut of a reduction: [0, n) is halved recursively (the left half holds
// floor(n/2) values) until a piece holds at most kPieceSize values; each
// piece is folded left to right from `identity`; neighbouring results are
// joined as join(left, right). A range of at most kPieceSize values is one
// piece folded on the calling thread without touching the pool. The result
// is bitwise the same for every thread count and every run.
//
// Besides reductions, for_each_index runs independent calls over [0, n)
// (one per key of a step), inside which each call may reduce its own list
// with the same cut; a PieceTeam holds the pool's threads for a run of short
// reductions that must go one after another.
//
// Thread-safety: sections are started from one thread at a time (a fit holds
// the interpreter lock); `leaf`, `join` and `body` run on pool threads
// concurrently and must not throw.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace velkora {

inline constexpr std::size_t kPieceSize = 1024;

// The arena of the pool, created on first use; under limits that leave room
// for no worker it holds the calling thread alone. Calling thread only.
// Throws Fault when the scheduler refuses to start, std::bad_alloc when
// memory runs out or when the limits on the address space or the data
// mappings leave too little room to build the arena (the scheduler cannot
// recover from an allocation that fails there); the pool is then left
// unstarted, and the next section tries again.
tbb::task_arena& worker_arena();

// The number of threads of the pool, starting it if need be like
// worker_arena; 0, with no diagnostic, when the scheduler refuses to start
// (the section that needs the pool raises that fault). Calling thread only.
int running_worker_threads();

// Registers the pool's fork handlers (worker_arena does so on first use).
// Handlers registered later run first before a fork. Lock order: the Python
// module's call gate registers its handlers after this call, so around fork
// its mutex is taken before the pool's, the one place where the two are held
// together. Any thread; idempotent.
void install_worker_pool_fork_handlers() noexcept;

// Most threads a pool runs: four per online processor, and at least 256 (the
// scheduler's own bound on the workers it starts).
int max_worker_threads() noexcept;

// Number of threads the pool asks for (VELKORA_NUM_THREADS when it holds a
// positive count, at most max_worker_threads(), else the online processors,
// at least one). The pool started from it may hold fewer when the process's
// limits leave no room for them. Read when the pool is created; reports what
// the next pool would ask for otherwise. Prints nothing.
int worker_thread_count();

// Joins the pool's threads and forgets the pool; the next section creates it
// again (reading VELKORA_NUM_THREADS anew). Used before a fork; never call it
// while a section runs.
void shutdown_worker_pool() noexcept;

// The reduction with the fixed cut, for a thread that already runs inside a
// section of the pool (a pool thread, or the calling thread within
// for_each_index): the pieces go to the same threads. Same result as
// deterministic_reduce, bit for bit.
template <class T, class Leaf, class Join>
T deterministic_reduce_in_section(std::size_t n, const T& identity, const Leaf& leaf, const Join& join) {
  if (n <= kPieceSize) return leaf(std::size_t{0}, n, identity);
  return tbb::parallel_deterministic_reduce(
      tbb::blocked_range<std::size_t>(0, n, kPieceSize), identity,
      [&](const tbb::blocked_range<std::size_t>& r, T acc) { return leaf(r.begin(), r.end(), acc); },
      [&](const T& left, const T& right) { return join(left, right); }, tbb::simple_partitioner());
}

// leaf(begin, end, acc) folds [begin, end) into acc and returns it;
// join(left, right) combines neighbouring results. Calling thread.
template <class T, class Leaf, class Join>
T deterministic_reduce(std::size_t n, const T& identity, const Leaf& leaf, const Join& join) {
  if (n <= kPieceSize) return leaf(std::size_t{0}, n, identity);
  return worker_arena().execute([&] { return deterministic_reduce_in_section(n, identity, leaf, join); });
}

// The reduction with the fixed cut, every piece folded on the calling thread
// in the order of the cut: the same result as deterministic_reduce, bit for
// bit, without a hand-off to the pool (for lists too short to repay one).
// Any thread.
template <class T, class Leaf, class Join>
T deterministic_reduce_here(std::size_t begin, std::size_t end, const T& identity, const Leaf& leaf,
                            const Join& join) {
  if (end - begin <= kPieceSize) return leaf(begin, end, identity);
  const std::size_t middle = begin + (end - begin) / 2;
  const T left = deterministic_reduce_here(begin, middle, identity, leaf, join);
  const T right = deterministic_reduce_here(middle, end, identity, leaf, join);
  return join(left, right);
}

// for_each_index from a thread that already runs inside a section of the
// pool (within run_section): the calls go to the same threads.
template <class Body>
void for_each_index_in_section(std::size_t n, const Body& body) {
  if (n == 0) return;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i < r.end(); ++i) body(i);
  });
}

// Calls body(i) once for every i in [0, n), spread over the pool in no fixed
// order, each call inside a section of the pool; returns when all are done.
// Each call must not depend on another and must not throw; what it computes
// for i must not depend on the thread that runs it. Calling thread.
template <class Body>
void for_each_index(std::size_t n, const Body& body) {
  if (n == 0) return;
  worker_arena().execute([&] { for_each_index_in_section(n, body); });
}

// Runs body() on the calling thread inside one section of the pool, so that
// a sequence of for_each_index_in_section calls enters the pool once. body
// must not throw. Calling thread.
template <class Body>
void run_section(const Body& body) {
  worker_arena().execute([&] { body(); });
}

// The plain sum of `values` with the cut above, from +0.0.
double deterministic_sum(std::span<const double> values);

// The first piece of every leaf of the cut of [0, n), in cut order, then n:
// leaf i of the cut is [bounds[i], bounds[i + 1]). Any thread.
void cut_bounds(std::size_t n, std::vector<std::size_t>& bounds);

// The leaf results `results` (one per leaf, in cut order) joined as the cut
// joins them: join_cut(0, n, p, join) with p at the first result equals the
// reduction of the leaves by deterministic_reduce_here. Any thread.
template <class T, class Join>
T join_cut(std::size_t begin, std::size_t end, const T*& results, const Join& join) {
  if (end - begin <= kPieceSize) return *results++;
  const std::size_t middle = begin + (end - begin) / 2;
  const T left = join_cut(begin, middle, results, join);
  const T right = join_cut(middle, end, results, join);
  return join(left, right);
}

// A team of the pool's threads held for a run of reductions that go one
// after another, each of a few pieces (the keys of the x and y steps, each
// of which reads what the keys before it stored). The members stay in the
// team between reductions, spinning briefly and then sleeping, so handing
// out one reduction costs a few stores the members watch, not a section of
// the pool.
//
// Each reduction has the fixed cut above: its leaves are folded into an
// array, one slot per leaf, and joined in the cut's order on the calling
// thread, so the result is deterministic_reduce's, bit for bit, whoever
// folds which leaf. The leaves are dealt out statically: of P leaves and M
// members (the calling thread is member 0), member k owns leaves
// [k * P / M, (k + 1) * P / M), so reductions of equal length hand each
// member the same leaves and their entries stay in its caches from one
// reduction to the next. A member that is done with its own leaves takes
// those of a member that has not come in (or lags), so a team whose members
// arrive late, or never, still completes every reduction.
//
// Cost: building it enqueues one task per worker; each reduction, one store
// per member and the leaf results' array; destroying it waits for the
// members to leave. The members occupy the pool's threads while the team
// lives: other sections started then run on the calling thread alone.
// Thread-safety: built, used and destroyed on the calling thread only, one
// team at a time; `leaf` runs on the members concurrently, must not throw,
// and must give a result that does not depend on the thread running it.
class PieceTeam {
 public:
  // Starts the pool if need be (throws as worker_arena does) and brings in
  // its workers; with a pool of one thread the team is the calling thread.
  PieceTeam();
  ~PieceTeam();
  PieceTeam(const PieceTeam&) = delete;
  PieceTeam& operator=(const PieceTeam&) = delete;

  // Members, the calling thread included.
  int members() const noexcept;

  // The reduction of deterministic_reduce over [0, n), its leaves folded by
  // the team. Calling thread.
  template <class T, class Leaf, class Join>
  T reduce(std::size_t n, const T& identity, const Leaf& leaf, const Join& join) {
    if (n <= kPieceSize) return leaf(std::size_t{0}, n, identity);
    cut_bounds(n, bounds_);
    const std::size_t leaves = bounds_.size() - 1;
    std::vector<T> results(leaves, identity);
    struct Job {
      const Leaf* leaf;
      const std::size_t* bounds;
      T* results;
    };
    const Job job{&leaf, bounds_.data(), results.data()};
    run(leaves,
        [](const void* p, std::size_t i) {
          const Job& j = *static_cast<const Job*>(p);
          j.results[i] = (*j.leaf)(j.bounds[i], j.bounds[i + 1], j.results[i]);
        },
        &job);
    const T* next = results.data();
    return join_cut(0, n, next, join);
  }

  struct State;

 private:
  // Folds leaves [0, leaves) over the team, leaf i by piece(job, i);
  // returns once every one is done.
  using Piece = void (*)(const void*, std::size_t);
  void run(std::size_t leaves, Piece piece, const void* job);

  std::unique_ptr<State> state_;
  std::vector<std::size_t> bounds_;
};

}  // namespace velkora
