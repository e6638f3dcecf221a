"""The call entry under hostile caller code: a fork from inside a call, an
interrupt while a call prints, calls nested through a conversion until the
stack runs out, and a native failure that is not one of the engine's faults.
Each case runs in a child interpreter with a timeout, so that a hang or a
crash fails the test instead of the suite."""

import os
import re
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

    if sys.argv[2].endswith("after a fit"):  # the pool runs when the fork comes
        Velkora.start_inference(**quiet())
    if sys.argv[2].startswith("conversion"):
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


@pytest.mark.parametrize("where", ["conversion", "write", "conversion after a fit", "write after a fit"])
def test_a_child_forked_inside_a_call_can_call_again(where):
    out = run_child(FORK_BODY, where)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["child exit 0", "parent 12"]


# A fork while another thread waits for the running call: in the child that
# thread does not exist, and two threads of the child still take turns.
FORK_WHILE_WAITING_BODY = """
    import threading, time

    def slow_call():  # a call whose write lets other threads run
        class Slow:
            def write(self, text):
                time.sleep(0.01)
                return len(text)

            def flush(self):
                pass

        sys.stdout = Slow()
        try:
            return Velkora.start_inference(**quiet(verbose=True))
        finally:
            sys.stdout = sys.__stdout__

    def take_turns():  # a second thread calls while this one's call runs
        results = []
        waiter = threading.Thread(target=lambda: results.append(len(Velkora.start_inference(**quiet()))))
        started = threading.Event()

        class Starting:
            def write(self, text):
                if not started.is_set():
                    started.set()
                    waiter.start()
                    time.sleep(0.2)  # the waiter reaches the gate meanwhile
                return len(text)

            def flush(self):
                pass

        sys.stdout = Starting()
        try:
            results.append(len(Velkora.start_inference(**quiet(verbose=True))))
        finally:
            sys.stdout = sys.__stdout__
        waiter.join(30)
        return results

    class Forking:
        def __init__(self):
            self.child = None

        def write(self, text):
            if self.child is None and text.startswith("Iteration"):
                time.sleep(0.2)  # the other thread waits at the gate meanwhile
                self.child = os.fork()
            return len(text)

        def flush(self):
            pass

    other = threading.Thread(target=lambda: Velkora.start_inference(**quiet()))
    forking = Forking()
    sys.stdout = forking
    threading.Timer(0.05, other.start).start()
    Velkora.start_inference(**quiet(verbose=True))
    sys.stdout = sys.__stdout__
    if forking.child == 0:
        os._exit(0 if take_turns() == [12, 12] else 3)
    other.join(30)
    pid, status = os.waitpid(forking.child, 0)
    print("child exit", os.waitstatus_to_exitcode(status), "parent", take_turns())
"""


def test_a_child_forked_while_a_thread_waits_for_the_call_takes_turns_again():
    out = run_child(FORK_WHILE_WAITING_BODY, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["child exit 0 parent [12, 12]"]


# An exception that is no error, raised inside a write: the call runs to its
# end, the exception follows once it has returned, and no line is written
# twice. argv[2] names what the writer does, and on which line.
KEPT_BODY = """
    import _thread
    from collections import Counter

    class Custom(BaseException):
        pass

    ACTIONS = {
        "interrupt": _thread.interrupt_main,  # as Ctrl-C would: the handler runs now
        "KeyboardInterrupt": KeyboardInterrupt,
        "SystemExit": lambda: sys.exit(143),
        "GeneratorExit": GeneratorExit,
        "Custom": Custom,
    }

    def act(name):
        action = ACTIONS[name]
        if isinstance(action, type):
            raise action
        action()

    class Collecting:
        def __init__(self, plan):
            self.out = ""
            self.plan = plan  # {line prefix: (action, store the line first)}

        def write(self, text):
            for prefix, (action, store_first) in self.plan.items():
                if text.startswith(prefix) or prefix == "*":
                    if store_first:
                        self.out += text
                    act(action)
            self.out += text
            return len(text)

        def flush(self):
            pass

    def screen():
        return small_screen(verbose=True, debug=True, MAX_ITERATIONS=2, MAE_THRESHOLD=-1.0,
                            force=True)

    plan = eval(sys.argv[2])
    reference = Collecting({})
    sys.stdout = reference
    expected = Velkora.start_inference(**screen())
    sys.stdout = Collecting(plan)
    context = None
    try:
        Velkora.start_inference(**screen())
        outcome = "returned"
    except BaseException as exc:
        outcome = type(exc).__name__ + repr(exc.args)
        context = exc.__context__
    written, sys.stdout = sys.stdout.out, sys.__stdout__
    # The lines the reference run wrote that this one lacks, and its extra
    # ones (a line written twice); the rest in the reference's order.
    ref, got = reference.out.splitlines(True), written.splitlines(True)
    missing = list((Counter(ref) - Counter(got)).elements())
    extra = list((Counter(got) - Counter(ref)).elements())
    for line in missing:
        ref.remove(line)
    print(outcome, type(context).__name__)
    print("all" if not got else missing, extra, ref == got)
"""

KEPT = [
    # A tee stores the line before Python code runs: it shows it once.
    ("interrupt after storing", {"Iteration 1": ("interrupt", True)},
     ["KeyboardInterrupt() NoneType", "[] [] True"]),
    # Interrupted before it was stored, the line is lost, as print's would be.
    ("interrupt before storing", {"Iteration 1": ("KeyboardInterrupt", False)},
     ["KeyboardInterrupt() NoneType", "['Iteration 1 complete.\\n'] [] True"]),
    ("SystemExit", {"Iteration 2": ("SystemExit", True)}, ["SystemExit(143,) NoneType", "[] [] True"]),
    ("GeneratorExit", {"MAE at": ("GeneratorExit", True)}, ["GeneratorExit() NoneType", "[] [] True"]),
    ("any BaseException", {"Updating tau": ("Custom", True)}, ["Custom() NoneType", "[] [] True"]),
    # The first one wins; the later ones are dropped.
    ("first wins", {"Iteration 1": ("KeyboardInterrupt", True), "Iteration 2": ("SystemExit", True)},
     ["KeyboardInterrupt() NoneType", "[] [] True"]),
    # A write that never completes: the call still runs to its end.
    ("every write", {"*": ("KeyboardInterrupt", False)}, ["KeyboardInterrupt() NoneType", "all [] True"]),
]


@pytest.mark.parametrize("plan, expected", [k[1:] for k in KEPT], ids=[k[0] for k in KEPT])
def test_an_exception_that_is_no_error_takes_effect_after_the_call(plan, expected):
    out = run_child(KEPT_BODY, repr(plan))
    assert out.returncode == 0, out.stderr
    assert "faulted" not in out.stderr
    assert out.stdout.splitlines() == expected


# A SIGTERM handler that exits while the call prints: the process exits with
# the handler's status, through the caller's own handler of SystemExit.
SIGTERM_BODY = """
    import signal
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(143))

    class Out:
        def write(self, text):
            os.kill(os.getpid(), signal.SIGTERM)
            return len(text)

        def flush(self):
            pass

    sys.stdout = Out()
    try:
        Velkora.start_inference(**small_screen(verbose=True))
    except SystemExit as exc:
        sys.__stdout__.write(f"SystemExit {exc.code}\\n")
        raise
"""


def test_a_sigterm_handler_that_exits_during_a_write_ends_the_process_with_its_status():
    for _ in range(5):
        out = run_child(SIGTERM_BODY)
        assert (out.returncode, out.stdout) == (143, "SystemExit 143\n"), out.stderr
        assert out.stderr == ""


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
            outcome = type(exc).__name__ + " | " + str(exc)
        sys.stdout = sys.__stdout__
        print(outcome)
        print(len(Velkora.start_inference(**quiet())))

    size = int(sys.argv[2])
    if len(sys.argv) > 4:
        sys.setrecursionlimit(int(sys.argv[4]))
    if size == 0:
        nest()
    else:
        threading.stack_size(size)
        t = threading.Thread(target=nest)
        t.start()
        t.join()
"""

STACKS = [
    pytest.param(0, None, id="main thread"),
    pytest.param(1 << 20, None, id="1 MiB"),
    pytest.param(128 << 10, None, id="128 KiB"),
    pytest.param(32 << 10, None, id="32 KiB", marks=pytest.mark.skipif(
        UNDER_SANITIZER, reason="the sanitizer's frames do not fit a 32 KiB stack")),
    # Thousands of levels deep: the text and the diagnostics stay as short.
    pytest.param(64 << 20, 10 ** 6, id="64 MiB, recursion limit 10**6"),
]

# The innermost cause, after the number of calls nested below the outermost
# when there are any (a 32 KiB stack has room for none).
NESTED_WRITE_FAULT = re.compile(
    r"could not write to sys\.stdout: (?:a call of start_inference nested (\d+) deep in the write "
    r"could not write to sys\.stdout: )?(RecursionError: .*)")


@pytest.mark.parametrize("where, outcome", [
    ("conversion", "RecursionError"),
    ("write", "FaultException"),
])
@pytest.mark.parametrize("stack_size, recursion_limit", STACKS)
def test_nested_calls_end_before_the_stack_does(where, outcome, stack_size, recursion_limit):
    args = [stack_size, where] + ([recursion_limit] if recursion_limit else [])
    out = run_child(NESTING_BODY, *args)
    assert out.returncode == 0, out.stderr[-2000:]
    raised, message = out.stdout.splitlines()[0].split(" | ")
    assert raised == outcome
    if where == "write":
        nested = NESTED_WRITE_FAULT.fullmatch(message)
        assert nested, message
        if stack_size == 0 or stack_size >= 1 << 20:
            assert int(nested[1]) >= 1, message
        cause = nested[2]
        # One diagnostic, of the innermost fault, where it arose.
        assert out.stderr.count("faulted at") == 1, len(out.stderr)
        assert len(out.stderr.splitlines()) <= 4, out.stderr[:2000]
        assert out.stderr.splitlines()[1] == "could not write to sys.stdout: " + cause
    else:
        cause = message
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
