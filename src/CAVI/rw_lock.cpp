// RwLock: acquisition, release, poisoning and same-thread deadlock checks.
#include "rw_lock.hpp"

#include <array>
#include <cstddef>

#include "faults.hpp"

namespace velkora {
namespace {

// The locks this thread holds, so that an acquisition that could never be
// granted (it waits for this very thread) is refused instead of hanging.
struct HeldLock {
  const RwLockCore* lock;
  std::int32_t reads;
  bool writing;
};
// Each thread records at most 64 distinct locks at once; taking a 65th raises the refusal fault in
// add_held.
constexpr std::size_t kMaxHeld = 64;
thread_local std::array<HeldLock, kMaxHeld> t_held{};
thread_local std::size_t t_held_count = 0;

HeldLock* find_held(const RwLockCore* lock) noexcept {
  for (std::size_t i = 0; i < t_held_count; ++i)
    if (t_held[i].lock == lock) return &t_held[i];
  return nullptr;
}

HeldLock* add_held(const RwLockCore* lock, std::source_location where) {
  if (t_held_count == kMaxHeld) raise_lock_refusal(lock->name(), "too many locks held by one thread", where);
  t_held[t_held_count] = HeldLock{lock, 0, false};
  return &t_held[t_held_count++];
}

// Removes the entry once it has no reads and no write side by moving the last entry into its slot,
// so entries keep no order; when h is the last entry it is copied onto itself and dropped.
void drop_if_idle(HeldLock* h) noexcept {
  if (h->reads != 0 || h->writing) return;
  *h = t_held[--t_held_count];
}

}  // namespace

void RwLockCore::lock_shared(std::source_location where) {
  if (is_poisoned()) raise_poisoned_lock(name_, where);
  HeldLock* held = find_held(this);
  if (held != nullptr && held->writing)
    raise_lock_refusal(name_, "this thread holds its write side, so the read would deadlock", where);
  if (held == nullptr) held = add_held(this, where);
  // state_ counts readers, or is kWriter; a reader waits only while a writer holds the lock, never
  // for a writer that is waiting, so nested reads on one thread go on.
  for (;;) {
    std::int32_t s = state_.load(std::memory_order_relaxed);
    if (s == kWriter) {
      state_.wait(s, std::memory_order_relaxed);
      continue;
    }
    // The entry added above is dropped before the raise when this thread holds no other read of
    // the lock.
    if (s >= kMaxReaders) {
      drop_if_idle(held);
      raise_lock_refusal(name_, "too many readers", where);
    }
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire, std::memory_order_relaxed)) break;
  }
  // A writer may have faulted while this thread waited.
  if (is_poisoned()) {
    // The reader that brings the count to zero wakes the waiting writers.
    if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
    drop_if_idle(held);
    raise_poisoned_lock(name_, where);
  }
  ++held->reads;
}

void RwLockCore::unlock_shared() noexcept {
  if (HeldLock* held = find_held(this)) {
    --held->reads;
    drop_if_idle(held);
  }
  if (state_.fetch_sub(1, std::memory_order_release) == 1) state_.notify_all();
}

// Any entry, read or write, means this thread holds the lock, and waiting would never end.
void RwLockCore::lock(std::source_location where) {
  if (is_poisoned()) raise_poisoned_lock(name_, where);
  if (find_held(this) != nullptr)
    raise_lock_refusal(name_, "this thread already holds it, so the write would deadlock", where);
  HeldLock* held = add_held(this, where);
  for (;;) {
    std::int32_t expected = 0;
    // expected is reset to 0 each round; on failure it holds the state seen, and wait sleeps until
    // that changes.
    if (state_.compare_exchange_weak(expected, kWriter, std::memory_order_acquire, std::memory_order_relaxed)) break;
    state_.wait(expected, std::memory_order_relaxed);
  }
  if (is_poisoned()) {
    state_.store(0, std::memory_order_release);
    state_.notify_all();
    drop_if_idle(held);
    raise_poisoned_lock(name_, where);
  }
  // Counted only after the poison check, so a refused write leaves the generation unchanged.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  held->writing = true;
}

void RwLockCore::unlock(bool poison) noexcept {
  // Stored before the release of state_, so whoever takes the lock next sees the flag.
  if (poison) poisoned_.store(true, std::memory_order_release);
  if (HeldLock* held = find_held(this)) {
    held->writing = false;
    drop_if_idle(held);
  }
  state_.store(0, std::memory_order_release);
  state_.notify_all();
}

}  // namespace velkora
