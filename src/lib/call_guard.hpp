// CallGuard: one call of start_inference at a time in the process.
//
// A call holds the interpreter lock throughout, except where the caller's own
// objects let it go: a sys.stdout whose write releases it while a line is
// written, or conversion code of the caller. Another thread may then call
// start_inference; it waits here, without the interpreter lock, until the
// running call returns, so the engine never sees two calls at once. A call
// made on the same thread from inside a running one (from such a write)
// goes ahead: the outer call is suspended meanwhile.
//
// Cost: one uncontended mutex round trip per call. In a child process after
// fork the gate starts open, whatever the parent's threads were doing.
#pragma once

namespace velkora::py {

// Held for the whole call. Constructed with the interpreter lock held; may
// release it while waiting for another thread's call to end.
class CallGuard {
 public:
  CallGuard();
  ~CallGuard();
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
};

}  // namespace velkora::py
