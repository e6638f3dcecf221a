// CallGuard: the mutex, the owner and the depth of the running call.
#include "call_guard.hpp"

#include <Python.h>
#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace velkora::py {
namespace {

struct GateState {
  std::mutex mutex;
  std::condition_variable open;
  std::thread::id owner;
  int depth = 0;
};

alignas(GateState) unsigned char g_storage[sizeof(GateState)];
GateState* g_state = nullptr;

void reset_in_child() noexcept { g_state = new (g_storage) GateState(); }

GateState& state() {
  static const bool created = [] {
    g_state = new (g_storage) GateState();
    pthread_atfork(nullptr, nullptr, &reset_in_child);
    return true;
  }();
  (void)created;
  return *g_state;
}

}  // namespace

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
    s.open.wait(lock, [&] { return s.depth == 0; });
    s.owner = self;
    ++s.depth;
  }
  Py_END_ALLOW_THREADS
}

CallGuard::~CallGuard() {
  GateState& s = *g_state;
  std::lock_guard<std::mutex> lock(s.mutex);
  if (--s.depth == 0) {
    s.owner = std::thread::id();
    s.open.notify_one();
  }
}

}  // namespace velkora::py
