// Faults: the one exception type of the engine, and the platform's kinds of
// fault (missing entry, poisoned lock, index fault, lock refusal).
//
// Every failure inside the engine is fatal for the call. Raising a fault
// writes one diagnostic to the process's standard error from the thread where
// it arose (its name, the message, file:line:column of the check), then
// throws `Fault`. The first diagnostic of a process adds a hint naming
// VELKORA_BACKTRACE; when that setting is present and not "0", a backtrace
// follows each diagnostic. Cost: one formatted write per fault; nothing on the
// paths that do not fault.
//
// Exhausted memory is not a fault: std::bad_alloc travels unchanged to the
// module boundary, which turns it into MemoryError.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace velkora {

class Fault : public std::exception {
 public:
  Fault(std::string message, std::source_location where);

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

// Writes the diagnostic of a failure whose source location is not known (a
// C++ exception that is not a Fault) on the current thread, without
// throwing: raise_fault's diagnostic, saying so in place of the location.
void write_fault_diagnostic(std::string_view message) noexcept;

// Writes the diagnostic, then throws Fault. Safe to call from any thread.
[[noreturn]] void raise_fault(std::string message,
                              std::source_location where = std::source_location::current());

// The missing-entry fault: a map without the key.
[[noreturn]] void raise_missing_key(std::string_view key, std::string_view map_name,
                                    std::source_location where = std::source_location::current());
// The missing-entry fault: an index outside a one-dimensional array.
[[noreturn]] void raise_outside_1d(std::string_view array_name, std::uint64_t index,
                                   std::uint64_t length,
                                   std::source_location where = std::source_location::current());
// The missing-entry fault: a cell outside a two-dimensional array.
[[noreturn]] void raise_outside_2d(std::string_view array_name, std::uint64_t row,
                                   std::uint64_t col, std::uint64_t nrow, std::uint64_t ncol,
                                   std::source_location where = std::source_location::current());
// The poisoned-lock fault: `field` was being written when a fault occurred.
[[noreturn]] void raise_poisoned_lock(std::string_view field,
                                      std::source_location where = std::source_location::current());
// The index fault: `index` (possibly negative) lies outside `what` of `length` values.
// For the MAE history the message adds that the history must hold at least one
// value, since only a caller's empty history is ever read outside it.
[[noreturn]] void raise_index_fault(std::string_view what, std::uint64_t length, std::int64_t index,
                                    std::source_location where = std::source_location::current());
// The lock's own fault: the lock of `field` refuses a hold, for the reason given.
[[noreturn]] void raise_lock_refusal(std::string_view field, std::string_view reason,
                                     std::source_location where = std::source_location::current());

}  // namespace velkora
