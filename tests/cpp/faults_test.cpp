// Faults: the diagnostic on standard error and the texts of the platform kinds.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "faults.hpp"
#include "model_fixture.hpp"

namespace velkora {
namespace {

using testing::fault_message;

// The diagnostic is captured between CaptureStderr and the catch, so it must be written while the
// fault is raised, not when it is caught; the Fault itself is dropped.
std::string diagnostic_of(void (*raise)()) {
  ::testing::internal::CaptureStderr();
  try {
    raise();
  } catch (const Fault&) {
  }
  return ::testing::internal::GetCapturedStderr();
}

TEST(Fault, CarriesMessageAndCheckLocation) {
  // The raise_fault call is two lines below, so where() must give the caller's location, not one
  // inside the fault code.
  const unsigned line = __LINE__ + 2;
  try {
    raise_fault("Failed to map guide to gene");
  } catch (const Fault& f) {
    EXPECT_EQ(f.message(), "Failed to map guide to gene");
    EXPECT_STREQ(f.what(), "Failed to map guide to gene");
    EXPECT_EQ(f.where().line(), line);
    EXPECT_NE(std::string(f.where().file_name()).find("faults_test.cpp"), std::string::npos);
    return;
  }
  FAIL() << "no fault";
}

TEST(Fault, DiagnosticNamesThreadMessageAndLocation) {
  // Cleared so no backtrace is added to the text.
  unsetenv("VELKORA_BACKTRACE");
  std::string text;
  std::thread worker([&] {
    // The diagnostic quotes the thread's name, so the check must see velkora-test rather than the
    // main thread's name.
    pthread_setname_np(pthread_self(), "velkora-test");
    text = diagnostic_of([] { raise_fault("Wrong length of indices in update_tau"); });
  });
  worker.join();
  EXPECT_NE(text.find("thread 'velkora-test' faulted at tests/cpp/faults_test.cpp:"), std::string::npos) << text;
  EXPECT_NE(text.find("\nWrong length of indices in update_tau\n"), std::string::npos) << text;
}

// The hint comes with the first diagnostic of a process and no other. The
// first two faults are raised in a process of their own (the binary run anew
// for this test alone), so faults of other tests cannot come before them.
TEST(Fault, BacktraceHintOnlyOnceAndBacktraceOnRequest) {
  // The threadsafe style runs the death-test body in a freshly started copy of the binary, so its
  // first raise is that process's first.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("VELKORA_BACKTRACE");
  // std::_Exit ends the child with the verdict as its exit code, without running the test
  // framework's teardown; on failure both texts go to stderr first.
  EXPECT_EXIT(
      {
        const std::string first = diagnostic_of([] { raise_fault("one"); });
        const std::string second = diagnostic_of([] { raise_fault("two"); });
        const bool hint_first = first.find("note: run with `VELKORA_BACKTRACE=1`") != std::string::npos;
        const bool none_second = second.find("VELKORA_BACKTRACE") == std::string::npos;
        if (!hint_first || !none_second) std::fprintf(stderr, "first:\n%ssecond:\n%s", first.c_str(), second.c_str());
        std::_Exit(hint_first && none_second ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // Set only around this one raise and unset again afterwards, so later diagnostics come without a
  // backtrace.
  setenv("VELKORA_BACKTRACE", "1", 1);
  const std::string traced = diagnostic_of([] { raise_fault("three"); });
  unsetenv("VELKORA_BACKTRACE");
  EXPECT_NE(traced.find("stack backtrace:"), std::string::npos) << traced;
}

TEST(Fault, PlatformKindsSayWhatTheyReport) {
  struct Case {
    std::string message;
    std::string expected;
  };
  // An index equal to the length is outside (5 of length 5); index −1 in MAE adds the rule that
  // the history needs a value; and keys are quoted with their quote and newline characters
  // escaped.
  const Case cases[] = {
      {fault_message([] { raise_missing_key("G1_S1", "hash_y"); }),
       "missing entry: the key \"G1_S1\" is not in hash_y"},
      {fault_message([] { raise_outside_1d("all_x", 5, 5); }),
       "missing entry: the index 5 is outside all_x of length 5"},
      {fault_message([] { raise_outside_2d("all_y", 0, 3, 2, 3); }),
       "missing entry: the cell (0, 3) is outside all_y of shape (2, 3)"},
      {fault_message([] { raise_poisoned_lock("all_x"); }),
       "poisoned lock: all_x was being written when an earlier fault occurred"},
      {fault_message([] { raise_index_fault("MAE", 1, -1); }),
       "index fault: the index -1 is outside MAE of length 1; the MAE history must hold at least "
       "one value"},
      {fault_message([] { raise_index_fault("all_x", 3, 5); }),
       "index fault: the index 5 is outside all_x of length 3"},
      {fault_message([] { raise_lock_refusal("lookup", "too many readers"); }),
       "lock refused: the lock of lookup refuses the hold: too many readers"},
      {fault_message([] { raise_missing_key("a\"b\n", "hash_x"); }),
       "missing entry: the key \"a\\\"b\\n\" is not in hash_x"},
  };
  ::testing::internal::CaptureStderr();  // keep the diagnostics out of the test log
  for (const Case& c : cases) EXPECT_EQ(c.message, c.expected);
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace velkora
