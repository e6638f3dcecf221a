// RwLock: a reader-writer lock that owns its value, used with RAII guards only.
//
// - Many readers or one writer. One thread may hold several read guards of one
//   lock at once; readers never wait for a writer that is only waiting, so
//   nested read guards cannot deadlock.
// - A fault (any exception) that leaves the scope of a write guard poisons the
//   lock: every later acquisition raises the poisoned-lock fault.
// - An acquisition that would deadlock on the same thread (a write while this
//   thread holds the lock, a read while it holds the write side) and a read
//   beyond the reader limit raise the lock's own fault.
// - Every write guard bumps the lock's generation as it is granted, so that
//   a reader can tell whether the value may have changed since it last
//   looked: equal generations mean no write guard was taken in between.
//
// Cost: one atomic read-modify-write per acquisition and release, plus a scan
// of this thread's short list of held locks. Guards are meant to be taken
// once per section, not per element.
#pragma once

#include <atomic>
#include <cstdint>
#include <source_location>
#include <utility>

namespace velkora {

class RwLockCore {
 public:
  explicit RwLockCore(const char* name) noexcept : name_(name) {}
  RwLockCore(const RwLockCore&) = delete;
  RwLockCore& operator=(const RwLockCore&) = delete;

  const char* name() const noexcept { return name_; }
  bool is_poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  // Number of write guards granted so far.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  void lock_shared(std::source_location where);
  void unlock_shared() noexcept;
  void lock(std::source_location where);
  // `poison` marks the lock poisoned as the write side is released.
  void unlock(bool poison) noexcept;

 private:
  static constexpr std::int32_t kWriter = -1;
  static constexpr std::int32_t kMaxReaders = 0x7FFFFFF0;
  std::atomic<std::int32_t> state_{0};  // number of readers, or kWriter
  std::atomic<bool> poisoned_{false};
  std::atomic<std::uint64_t> generation_{0};
  const char* name_;
};

template <class T>
class RwLock;

template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
  ReadGuard(const ReadGuard&) = delete;
  ReadGuard& operator=(const ReadGuard&) = delete;
  ReadGuard& operator=(ReadGuard&&) = delete;
  ~ReadGuard() {
    if (lock_) lock_->core_.unlock_shared();
  }
  const T& operator*() const noexcept { return lock_->value_; }
  const T* operator->() const noexcept { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  explicit ReadGuard(const RwLock<T>* lock) noexcept : lock_(lock) {}
  const RwLock<T>* lock_;
};

template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&& o) noexcept
      : lock_(std::exchange(o.lock_, nullptr)), exceptions_(o.exceptions_) {}
  WriteGuard(const WriteGuard&) = delete;
  WriteGuard& operator=(const WriteGuard&) = delete;
  WriteGuard& operator=(WriteGuard&&) = delete;
  ~WriteGuard() {
    if (lock_) lock_->core_.unlock(std::uncaught_exceptions() > exceptions_);
  }
  T& operator*() const noexcept { return lock_->value_; }
  T* operator->() const noexcept { return &lock_->value_; }

 private:
  friend class RwLock<T>;
  explicit WriteGuard(RwLock<T>* lock) noexcept
      : lock_(lock), exceptions_(std::uncaught_exceptions()) {}
  RwLock<T>* lock_;
  int exceptions_;
};

template <class T>
class RwLock {
 public:
  explicit RwLock(const char* name, T value = T{}) : core_(name), value_(std::move(value)) {}

  // Read access; raises the poisoned-lock fault or the lock's own fault.
  ReadGuard<T> read(std::source_location where = std::source_location::current()) const {
    core_.lock_shared(where);
    return ReadGuard<T>(this);
  }
  // Write access; raises the poisoned-lock fault or the lock's own fault.
  WriteGuard<T> write(std::source_location where = std::source_location::current()) {
    core_.lock(where);
    return WriteGuard<T>(this);
  }
  const char* name() const noexcept { return core_.name(); }
  bool is_poisoned() const noexcept { return core_.is_poisoned(); }
  // Number of write guards granted so far; any thread.
  std::uint64_t generation() const noexcept { return core_.generation(); }

 private:
  friend class ReadGuard<T>;
  friend class WriteGuard<T>;
  mutable RwLockCore core_;
  T value_;
};

}  // namespace velkora
