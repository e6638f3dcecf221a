"""The call entry under hostile caller code: a fork from inside a call, an
interrupt while a call prints, calls nested through a conversion until the
stack runs out, and a native failure that is not one of the engine's faults.
Each case runs in a child interpreter with a timeout, so that a hang or a
crash fails the test instead of the suite."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, UNDER_SANITIZER

TESTS = str(ROOT / "tests" / "python")

PRELUDE = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    from conftest import small_screen
    import Velkora

    def quiet(**overrides):  # a small fit that prints nothing
        return small_screen(**{"MAX_ITERATIONS": 1, "MAE_THRESHOLD": -1.0, "force": True,
                               **overrides})
""")


def run_child(body, *args, env=None, timeout=120):
    code = PRELUDE + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code, TESTS, *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=timeout)


# The forking call finishes in both processes, and the child's next call runs.
FORK_BODY = """
    import time
    parent = os.getpid()
    children = []

    def fork_once():
        if not children:
            children.append(os.fork())

    class Forking:
        def __float__(self):
            fork_once()
            return -1.0

    class ForkingStdout:
        def write(self, text):
            fork_once()
            return len(text)

        def flush(self):
            pass

    if sys.argv[2] == "conversion":
        screen = quiet(MAE_THRESHOLD=Forking())
    else:
        screen = quiet(verbose=True)
        sys.stdout = ForkingStdout()
    first = Velkora.start_inference(**screen)
    sys.stdout = sys.__stdout__
    if os.getpid() != parent:
        second = Velkora.start_inference(**quiet())
        os._exit(0 if len(first) == len(second) == 12 else 3)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        pid, status = os.waitpid(children[0], os.WNOHANG)
        if pid:
            print("child exit", os.waitstatus_to_exitcode(status))
            break
        time.sleep(0.02)
    else:
        os.kill(children[0], 9)
        os.waitpid(children[0], 0)
        print("child hung")
    print("parent", len(Velkora.start_inference(**quiet())))
"""


@pytest.mark.parametrize("where", ["conversion", "write"])
def test_a_child_forked_inside_a_call_can_call_again(where):
    out = run_child(FORK_BODY, where)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["child exit 0", "parent 12"]


# An interrupt while a line is written: the line is kept, the call runs to
# its end, and KeyboardInterrupt follows once it has returned.
INTERRUPT_BODY = """
    import _thread

    class Collecting:
        def __init__(self, interrupt):
            self.out = ""
            self.interrupt = interrupt

        def write(self, text):
            if self.interrupt == "once" and text.startswith("Iteration 1"):
                self.interrupt = None
                _thread.interrupt_main()  # as Ctrl-C would: the handler runs now
            elif self.interrupt == "always":
                raise KeyboardInterrupt
            self.out += text
            return len(text)

        def flush(self):
            pass

    def screen():
        return small_screen(verbose=True, debug=True, MAX_ITERATIONS=2, MAE_THRESHOLD=-1.0,
                            force=True)

    reference = Collecting(None)
    sys.stdout = reference
    expected = Velkora.start_inference(**screen())
    sys.stdout = Collecting(sys.argv[2])
    try:
        Velkora.start_inference(**screen())
        outcome = "returned"
    except BaseException as exc:
        outcome = type(exc).__name__
        context = exc.__context__
    written, sys.stdout = sys.stdout.out, sys.__stdout__
    print(outcome)
    if sys.argv[2] == "once":
        print(written == reference.out, reference.out.count("Iteration") == 3)
    else:
        print(type(context).__name__, str(context))
"""

INTERRUPTS = [
    ("once", ["KeyboardInterrupt", "True True"]),
    # A write that never completes: the call ends, and the interrupt still wins.
    ("always", ["KeyboardInterrupt",
                "FaultException could not write to sys.stdout: KeyboardInterrupt"]),
]


@pytest.mark.parametrize("interrupt, expected", INTERRUPTS, ids=[i[0] for i in INTERRUPTS])
def test_an_interrupt_during_a_write_takes_effect_after_the_call(interrupt, expected):
    out = run_child(INTERRUPT_BODY, interrupt)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == expected


# Code of the caller that calls start_inference again, without end: a
# conversion, whose RecursionError passes through every level, or a write,
# whose failure is a fault of the call around it.
NESTING_BODY = """
    import threading

    class Nesting:
        def __float__(self):
            Velkora.start_inference(**quiet(MAE_THRESHOLD=Nesting()))
            return 0.0

    class NestingStdout:
        def write(self, text):
            Velkora.start_inference(**quiet(verbose=True, debug=True))
            return len(text)

    def nest():
        if sys.argv[3] == "write":
            sys.stdout = NestingStdout()
            screen = quiet(verbose=True, debug=True)
        else:
            screen = quiet(MAE_THRESHOLD=Nesting())
        try:
            Velkora.start_inference(**screen)
            outcome = "returned"
        except BaseException as exc:
            # A failing write nests its cause in the fault's text; keep the innermost.
            outcome = type(exc).__name__ + " | " + str(exc).rsplit("sys.stdout: ", 1)[-1]
        sys.stdout = sys.__stdout__
        print(outcome)
        print(len(Velkora.start_inference(**quiet())))

    size = int(sys.argv[2])
    if size == 0:
        nest()
    else:
        threading.stack_size(size)
        t = threading.Thread(target=nest)
        t.start()
        t.join()
"""

STACKS = [
    pytest.param(0, id="main thread"),
    pytest.param(1 << 20, id="1 MiB"),
    pytest.param(128 << 10, id="128 KiB"),
    pytest.param(32 << 10, id="32 KiB", marks=pytest.mark.skipif(
        UNDER_SANITIZER, reason="the sanitizer's frames do not fit a 32 KiB stack")),
]


@pytest.mark.parametrize("where, outcome", [
    ("conversion", "RecursionError"),
    ("write", "FaultException"),
])
@pytest.mark.parametrize("stack_size", STACKS)
def test_nested_calls_end_before_the_stack_does(where, outcome, stack_size):
    out = run_child(NESTING_BODY, stack_size, where)
    assert out.returncode == 0, out.stderr[-2000:]
    raised, cause = out.stdout.splitlines()[0].split(" | ")
    assert raised == outcome
    if where == "write":
        assert cause.startswith("RecursionError: "), cause
    assert "maximum recursion depth exceeded while calling" in cause
    assert out.stdout.splitlines()[1:] == ["12"]


SHIM = r"""
    // Makes one chosen operator new throw an exception that is not bad_alloc.
    #include <atomic>
    #include <cstdlib>
    #include <new>
    #include <stdexcept>

    static std::atomic<long> countdown{-1};
    extern "C" void fail_allocation(long after) { countdown = after; }

    void* operator new(std::size_t n) {
      long expected = 0;
      if (countdown.compare_exchange_strong(expected, -1))
        throw std::runtime_error("injected failure");
      if (expected > 0) countdown.compare_exchange_strong(expected, expected - 1);
      if (void* p = std::malloc(n ? n : 1)) return p;
      throw std::bad_alloc();
    }
    void operator delete(void* p) noexcept { std::free(p); }
    void operator delete(void* p, std::size_t) noexcept { std::free(p); }
"""

INJECTED_BODY = """
    import ctypes
    shim = ctypes.CDLL(sys.argv[2])
    shim.fail_allocation(0)
    try:
        Velkora.start_inference(**quiet())
    except BaseException as exc:
        print(type(exc).__name__, exc)
    print(len(Velkora.start_inference(**quiet())))
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime owns operator new")
def test_a_failure_of_no_known_place_says_so(tmp_path):
    compiler = os.environ.get("CXX") or shutil.which("c++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the allocation shim")
    source = tmp_path / "shim.cpp"
    source.write_text(textwrap.dedent(SHIM))
    shim = tmp_path / "shim.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(shim), str(source)],
                   check=True, timeout=120)
    env = dict(os.environ, LD_PRELOAD=str(shim))
    out = run_child(INJECTED_BODY, shim, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["FaultException injected failure", "12"]
    diagnostic = out.stderr
    assert "injected failure" in diagnostic
    assert "errors.cpp" not in diagnostic
    assert "faulted at an unknown location" in diagnostic
