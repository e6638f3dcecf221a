// The guards of one call of start_inference: how deep calls nest on this
// thread, and one call at a time in the process.
//
// A call holds the interpreter lock throughout, except where the caller's own
// objects let it go: a sys.stdout whose write releases it while a line is
// written, or conversion code of the caller. Another thread may then call
// start_inference; it waits in CallGuard, without the interpreter lock, until
// the running call returns, so the engine never sees two calls at once. A
// call made on the same thread from inside a running one (from such a write
// or a conversion) goes ahead: the outer call is suspended meanwhile. Such
// calls can nest without end, so NestingGuard ends them with RecursionError
// before the thread's C stack runs out.
//
// Cost: one uncontended mutex round trip and one recursion count per call;
// the stack bounds are looked up once per thread. A child forked from inside
// a call keeps that call open and can call again once it has returned; a
// child forked while another thread's call was open starts with the gate
// open, as that thread does not exist in the child. Lock order: around fork
// the gate's mutex is taken before the worker pool's; the two are never held
// together otherwise.
#pragma once

namespace velkora::py {

// Counts the call against the interpreter's recursion limit and checks that
// enough of this thread's stack is left for one more call. Constructed with
// the interpreter lock held; when `entered()` is false, RecursionError is
// pending and the call must end at once.
class NestingGuard {
 public:
  NestingGuard() noexcept;
  ~NestingGuard();
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  bool entered() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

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
