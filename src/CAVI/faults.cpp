// Faults: diagnostics on standard error and the texts of the platform's kinds.
#include "faults.hpp"

#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "text_escape.hpp"

namespace velkora {
namespace {

// Shared by every thread; the exchange in write_diagnostic lets only one diagnostic per process
// carry the hint, even when several threads fault at once.
std::atomic<bool> g_hint_written{false};

// Read again on each diagnostic, so a change to the setting takes effect at the next fault; any
// non-empty value other than exactly "0" counts, so "00" or "no" still asks for a backtrace.
bool backtrace_requested() noexcept {
  const char* v = std::getenv("VELKORA_BACKTRACE");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

// One write call may take fewer bytes than asked, so this loops until all are out, retries a call
// interrupted by a signal, and drops the rest silently on any other error.
void write_all(int fd, const char* p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// `where` is nullptr when the location is not known.
void write_diagnostic(std::string_view message, const std::source_location* where) noexcept {
  // All formatting happens inside the try so that a failed allocation only loses the diagnostic
  // and never escapes this noexcept function.
  try {
    char name[64] = {0};
    std::string line = "thread '";
    // A failed name query and an empty name both print as "<unnamed>".
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') {
      line += name;
    } else {
      line += "<unnamed>";
    }
    line += "' faulted at ";
    if (where != nullptr) {
      line += where->file_name();
      line += ':';
      line += std::to_string(where->line());
      line += ':';
      line += std::to_string(where->column());
    } else {
      line += "an unknown location";
    }
    line += ":\n";
    line += message;
    line += '\n';
    const bool want_trace = backtrace_requested();
    // The short-circuit means the hint flag is only consumed when no backtrace is wanted, so a
    // process that first faults with backtraces on still shows the hint later if the setting is
    // cleared.
    if (!want_trace && !g_hint_written.exchange(true)) {
      line += "note: run with `VELKORA_BACKTRACE=1` environment variable to display a backtrace\n";
    }
    write_all(STDERR_FILENO, line.data(), line.size());
    if (want_trace) {
      void* frames[128];
      // At most 128 frames are captured; deeper stacks are cut off at the outer end.
      const int n = ::backtrace(frames, 128);
      static const char kHead[] = "stack backtrace:\n";
      write_all(STDERR_FILENO, kHead, sizeof kHead - 1);
      ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
    }
  } catch (...) {
    // Out of memory while formatting: the fault itself still propagates.
  }
}

}  // namespace

Fault::Fault(std::string message, std::source_location where)
    : message_(std::move(message)), where_(where) {}

void write_fault_diagnostic(std::string_view message) noexcept { write_diagnostic(message, nullptr); }

// The diagnostic goes out before the throw, so it appears even when a caller catches the Fault.
void raise_fault(std::string message, std::source_location where) {
  write_diagnostic(message, &where);
  throw Fault(std::move(message), where);
}

void raise_missing_key(std::string_view key, std::string_view map_name, std::source_location where) {
  raise_fault("missing entry: the key " + quoted(key) + " is not in " + std::string(map_name), where);
}

void raise_outside_1d(std::string_view array_name, std::uint64_t index, std::uint64_t length,
                      std::source_location where) {
  raise_fault("missing entry: the index " + std::to_string(index) + " is outside " +
                  std::string(array_name) + " of length " + std::to_string(length),
              where);
}

void raise_outside_2d(std::string_view array_name, std::uint64_t row, std::uint64_t col,
                      std::uint64_t nrow, std::uint64_t ncol, std::source_location where) {
  raise_fault("missing entry: the cell (" + std::to_string(row) + ", " + std::to_string(col) +
                  ") is outside " + std::string(array_name) + " of shape (" +
                  std::to_string(nrow) + ", " + std::to_string(ncol) + ")",
              where);
}

void raise_poisoned_lock(std::string_view field, std::source_location where) {
  raise_fault("poisoned lock: " + std::string(field) +
                  " was being written when an earlier fault occurred",
              where);
}

// The index is signed so a read before the start prints as negative: an empty MAE history read by
// last_two_mae gives length 0, index -1, plus the MAE note.
void raise_index_fault(std::string_view what, std::uint64_t length, std::int64_t index,
                       std::source_location where) {
  std::string message = "index fault: the index " + std::to_string(index) + " is outside " +
                        std::string(what) + " of length " + std::to_string(length);
  // The history is only read past its start when the caller passed none.
  if (what == "MAE") message += "; the MAE history must hold at least one value";
  raise_fault(std::move(message), where);
}

void raise_lock_refusal(std::string_view field, std::string_view reason, std::source_location where) {
  raise_fault("lock refused: the lock of " + std::string(field) + " refuses the hold: " +
                  std::string(reason),
              where);
}

}  // namespace velkora
