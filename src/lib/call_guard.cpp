// The guards of one call: the recursion count and stack check, and the gate
// (its mutex, the owner and the depth of the running call, and its handlers
// around fork).
#include "call_guard.hpp"

#include <Python.h>
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "worker_pool.hpp"

namespace velkora::py {
namespace {

// ---------------------------------------------------------------------------
// Nesting.
// ---------------------------------------------------------------------------

constexpr const char kNestingTooDeep[] = " while calling start_inference";

// The stack a call may need below its entry: the argument stage, the whole
// fit with its lines, a fault with its diagnostic and backtrace. A call
// measured at under 14 KiB; the rest is room for the caller's write or
// conversion code. A thread of the smallest stack Python allows (32 KiB)
// still has room for one call, but not for a nested one.
constexpr std::uintptr_t kStackReserve = 24 * 1024;

// The usable range of this thread's stack, [low, high); empty if it cannot
// be found. Looked up once per thread; a child forked from this thread runs
// on the same stack.
struct StackRange {
  std::uintptr_t low = 0, high = 0;
};

StackRange thread_stack() noexcept {
  thread_local const StackRange range = [] {
    StackRange r;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      void* address = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attributes, &address, &size) == 0) {
        r.low = reinterpret_cast<std::uintptr_t>(address);
        r.high = r.low + size;
      }
      pthread_attr_destroy(&attributes);
    }
    return r;
  }();
  return range;
}

// Code running on a stack of its own (a coroutine of an embedding program)
// is outside the thread's range and is not checked.
bool stack_nearly_full() noexcept {
  const StackRange stack = thread_stack();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here >= stack.low && here < stack.high && here - stack.low < kStackReserve;
}

// ---------------------------------------------------------------------------
// The gate.
// ---------------------------------------------------------------------------

// The condition variable sits apart from the rest so that a child can swap
// in a fresh one (see reset_in_child).
struct GateState {
  std::mutex mutex;
  std::condition_variable* open = nullptr;
  std::thread::id owner;
  int depth = 0;
  int waiting = 0;  // threads inside open->wait
};

GateState g_gate;

// Lock order: the gate's mutex, then the worker pool's. The two are held
// together only around fork, and the gate registers its fork handlers after
// the pool's, so that its prepare handler runs first; nothing else takes one
// while holding the other.
//
// Around fork the gate's mutex is held, so that owner, depth and the waiting
// count are read whole in the child.
void lock_before_fork() noexcept { g_gate.mutex.lock(); }
void unlock_in_parent() noexcept { g_gate.mutex.unlock(); }

// Only the forking thread lives on in the child, and it holds the mutex from
// lock_before_fork, so it unlocks it. If that thread is inside a call, the
// call is still open and keeps the gate; any other thread's call is gone. A
// condition variable that other threads were waiting on records waiters that
// do not exist in the child, and signalling it could wait for them for ever:
// the child then takes a fresh one and leaves the old one unused. Exhausted
// memory here ends the child, as it does anywhere in native code.
void reset_in_child() noexcept {
  GateState& s = g_gate;
  const bool forked_inside_a_call = s.depth > 0 && s.owner == std::this_thread::get_id();
  if (!forked_inside_a_call) {
    s.owner = std::thread::id();
    s.depth = 0;
  }
  if (s.waiting > 0) {
    s.open = new std::condition_variable();
    s.waiting = 0;
  }
  s.mutex.unlock();
}

// The gate, set up on first use together with its fork handlers. The
// condition variable is never destroyed: a forked child may hold waiters of
// the parent's threads on it.
GateState& state() {
  static const bool created = [] {
    g_gate.open = new std::condition_variable();
    velkora::install_worker_pool_fork_handlers();
    pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);
    return true;
  }();
  (void)created;
  return g_gate;
}

}  // namespace

NestingGuard::NestingGuard() noexcept {
  if (Py_EnterRecursiveCall(kNestingTooDeep) != 0) return;
  if (stack_nearly_full()) {
    Py_LeaveRecursiveCall();
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", kNestingTooDeep);
    return;
  }
  entered_ = true;
}

NestingGuard::~NestingGuard() {
  if (entered_) Py_LeaveRecursiveCall();
}

CallGuard::CallGuard() {
  GateState& s = state();
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.depth == 0 || s.owner == self) {
      s.owner = self;
      ++s.depth;
      return;
    }
  }
  Py_BEGIN_ALLOW_THREADS
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    ++s.waiting;
    while (s.depth != 0) s.open->wait(lock);
    --s.waiting;
    s.owner = self;
    ++s.depth;
  }
  Py_END_ALLOW_THREADS
}

CallGuard::~CallGuard() {
  GateState& s = g_gate;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.depth == 0) {
    s.owner = std::thread::id();
    s.open->notify_one();
  }
}

}  // namespace velkora::py
