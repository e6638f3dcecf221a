// RwLock: nested read guards, exclusion, poisoning and refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "model_fixture.hpp"
#include "rw_lock.hpp"

namespace velkora {
namespace {

using testing::fault_message;

// Captures stderr for each test and drops it at teardown, so whatever the lock writes there stays
// out of the test log.
class QuietStderr : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override { ::testing::internal::GetCapturedStderr(); }
};

using RwLockTest = QuietStderr;

// Read guards are shared: one thread holds three at once, while a read followed by a write on the
// same thread is refused below.
TEST_F(RwLockTest, OneThreadHoldsSeveralReadGuards) {
  RwLock<int> lock("all_x", 7);
  auto a = lock.read();
  auto b = lock.read();
  auto c = lock.read();
  EXPECT_EQ(*a + *b + *c, 21);
}

// The generation counts write guards granted: reads leave it, every write
// guard moves it once, and a refused write does not move it.
TEST_F(RwLockTest, GenerationCountsWriteGuards) {
  RwLock<int> lock("all_x", 7);
  EXPECT_EQ(lock.generation(), 0u);
  { auto r = lock.read(); }
  EXPECT_EQ(lock.generation(), 0u);
  { auto w = lock.write(); }
  { auto w = lock.write(); }
  EXPECT_EQ(lock.generation(), 2u);
  // An exception of any type leaving a live write guard still counts that grant, making 3, and
  // poisons the lock, so the next write is refused and counts nothing.
  try {
    auto w = lock.write();
    throw std::runtime_error("fault while writing");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(lock.generation(), 3u);
  EXPECT_FALSE(fault_message([&] { (void)lock.write(); }).empty());  // poisoned
  EXPECT_EQ(lock.generation(), 3u);
}

TEST_F(RwLockTest, WriterWaitsForReadersOfOtherThreads) {
  RwLock<std::vector<int>> lock("MAE");
  std::atomic<bool> written{false};
  std::thread writer;
  {
    auto r = lock.read();
    // The writer must block until the main thread's read guard ends; the 30 ms sleep gives it time
    // to try, and written still false shows it waited.
    writer = std::thread([&] {
      lock.write()->push_back(1);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(written.load());
    EXPECT_TRUE(r->empty());
  }
  // Join only after the read guard's scope closed, or the writer could never finish.
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_EQ(lock.read()->size(), 1u);
}

TEST_F(RwLockTest, FaultUnderWriteGuardPoisonsEveryLaterAcquisition) {
  RwLock<int> lock("all_tau", 1);
  try {
    auto w = lock.write();
    *w = 2;
    raise_fault("boom");
  } catch (const Fault&) {
  }
  EXPECT_TRUE(lock.is_poisoned());
  const std::string expected = "poisoned lock: all_tau was being written when an earlier fault occurred";
  EXPECT_EQ(fault_message([&] { lock.read(); }), expected);
  EXPECT_EQ(fault_message([&] { lock.write(); }), expected);
}

// Only a fault while a write guard is alive poisons: a throw under a read guard or after the
// guard's scope ends leaves the last write, 4, readable.
TEST_F(RwLockTest, FaultUnderReadGuardOrAfterWriteDoesNotPoison) {
  RwLock<int> lock("all_x", 1);
  try {
    auto r = lock.read();
    throw std::runtime_error("x");
  } catch (const std::exception&) {
  }
  { *lock.write() = 3; }
  try {
    { *lock.write() = 4; }
    raise_fault("after the write guard ended");
  } catch (const Fault&) {
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 4);
}

TEST_F(RwLockTest, SameThreadDeadlocksAreRefused) {
  RwLock<int> lock("lookup", 0);
  {
    auto r = lock.read();
    EXPECT_EQ(fault_message([&] { lock.write(); }),
              "lock refused: the lock of lookup refuses the hold: this thread already holds it, so the "
              "write would deadlock");
  }
  {
    auto w = lock.write();
    EXPECT_EQ(fault_message([&] { lock.read(); }),
              "lock refused: the lock of lookup refuses the hold: this thread holds its write side, so "
              "the read would deadlock");
  }
  // Refusals leave the lock usable.
  EXPECT_FALSE(lock.is_poisoned());
  { *lock.write() = 5; }
  EXPECT_EQ(*lock.read(), 5);
}

// Eight threads each write on every fourth of 2000 turns, 500 increments apiece, 4000 in all; two
// read guards taken back to back must see one value, as writers wait for readers.
TEST_F(RwLockTest, ManyThreadsReadAndWrite) {
  RwLock<long> lock("all_y", 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (i % 4 == 0) {
          ++*lock.write();
        } else {
          auto a = lock.read();
          auto b = lock.read();
          EXPECT_EQ(*a, *b);
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(*lock.read(), 8 * 500);
}

}  // namespace
}  // namespace velkora
