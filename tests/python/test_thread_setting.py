"""The worker pool never ends the interpreter: a thread setting the pool
cannot honour is capped or ignored with one warning, and a process whose
limits leave no room for threads still ends its call with a result,
MemoryError or FaultException, never by a signal; a process whose limits
leave room for no worker fits on the calling thread alone. Each case runs in
a child process of its own, with a timeout, since a failure here kills the
process."""

import ctypes
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

from conftest import UNDER_SANITIZER


# Fits a screen whose lists are long enough to reach the pool, twice, and
# prints the bit patterns of the first result. argv[1], when given, caps the
# address space at that many MiB above the current size before the first call.
CHILD = textwrap.dedent("""
    import json, resource, struct, sys
    from velkora_screens import synthetic_screen
    import Velkora
    screen = synthetic_screen(genes=40, samples=3, triples=400, seed=11, MAX_ITERATIONS=3,
                              force=True, MAE_THRESHOLD=-1.0)
    if len(sys.argv) > 1:
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        cap = size + int(sys.argv[1]) * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (cap, cap))
    try:
        first = Velkora.start_inference(**screen)
        Velkora.start_inference(**screen)
    except BaseException as e:
        if type(e).__name__ not in ("MemoryError", "FaultException"):
            raise
        print("outcome " + type(e).__name__)
    else:
        print(json.dumps([[struct.pack("<d", v).hex() for v in part] for part in first]))
""")


def run_child(threads, extra_mib=None):
    env = dict(os.environ)
    env.pop("VELKORA_NUM_THREADS", None)
    if threads is not None:
        env["VELKORA_NUM_THREADS"] = threads
    args = [sys.executable, "-c", CHILD]
    if extra_mib is not None:
        args.append(str(extra_mib))
    return subprocess.run(args, capture_output=True, text=True, env=env, timeout=120)


def fitted_bits(out):
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def default_bits():
    out = run_child(None)
    assert "VELKORA_NUM_THREADS" not in out.stderr
    return fitted_bits(out)


@pytest.mark.parametrize("value, warning", [
    ("100000", "is more than the worker pool can run"),
    ("60000", "is more than the worker pool can run"),
    ("0", "is not a positive count"),
    ("abc", "is not a positive count"),
    ("-1", "is not a positive count"),
    ("2.5", "is not a positive count"),
    (" 4", "is not a positive count"),
])
def test_unusable_setting_keeps_the_result_and_warns_once(value, warning, default_bits):
    out = run_child(value)
    assert fitted_bits(out) == default_bits
    assert out.stderr.count("VELKORA_NUM_THREADS") == 1, out.stderr
    assert f'VELKORA_NUM_THREADS="{value}" {warning}' in out.stderr


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime reserves more address space than any cap")
@pytest.mark.parametrize("threads", [None, "64"])
def test_capped_address_space_never_ends_the_process_by_a_signal(threads, default_bits):
    outcomes = set()
    for extra_mib in (0, 4, 8, 12, 16, 24, 32, 48, 64, 96, 128, 160, 200, 256, 384, 512, 1024):
        out = run_child(threads, extra_mib)
        # MemoryError may also strike the child's own code around the call.
        if out.returncode == 1 and out.stderr.strip().endswith("MemoryError"):
            outcomes.add("outcome MemoryError")
            continue
        assert out.returncode == 0, f"{extra_mib} MiB: exit {out.returncode}\n{out.stderr}"
        last = out.stdout.splitlines()[-1]
        if last.startswith("outcome "):
            outcomes.add(last)
        else:
            assert json.loads(last) == default_bits, f"{extra_mib} MiB"
            outcomes.add("result")
    # The largest caps leave room for the fit itself.
    assert "result" in outcomes


# Under limits that leave room for no worker the calling thread runs the fit
# alone: the same bits, one line that says so, and no fault diagnostic, at
# every size. argv: triples, then "as" and the MiB the address space may grow
# by once the screen is built, or "none".
LIMITED = textwrap.dedent("""
    import json, resource, struct, sys
    from velkora_screens import synthetic_screen
    import Velkora
    screen = synthetic_screen(genes=40, samples=3, triples=int(sys.argv[1]), seed=5,
                              MAX_ITERATIONS=2, force=True, MAE_THRESHOLD=-1.0)
    if sys.argv[2] == "as":
        with open("/proc/self/status") as f:
            size = next(int(l.split()[1]) for l in f if l.startswith("VmSize:")) * 1024
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[3]) * 2**20, hard))
    first = Velkora.start_inference(**screen)
    second = Velkora.start_inference(**screen)
    assert first == second
    print(json.dumps([[struct.pack("<d", v).hex() for v in part] for part in first]))
""")

ALONE = ("Velkora: the process's limits leave room for 1 of the 8 threads the worker pool asks "
         "for ({}); it runs 1\n")


def limited_child(triples, *limit, threads="8", preexec_fn=None, python=sys.executable, cwd=None,
                  path=None):
    env = dict(os.environ, VELKORA_NUM_THREADS=threads)
    if path is not None:
        env["PYTHONPATH"] = path
    return subprocess.run([python, "-c", LIMITED, str(triples), *map(str, limit)], capture_output=True,
                          text=True, env=env, timeout=300, preexec_fn=preexec_fn, cwd=cwd)


@pytest.fixture(scope="module")
def unlimited_bits():
    bits = {}
    for triples in (200, 2000, 20000):
        out = limited_child(triples, "none")
        assert out.returncode == 0 and out.stderr == "", out.stderr
        bits[triples] = out.stdout
    return bits


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizer runtime reserves more address space than any cap")
@pytest.mark.parametrize("triples", [200, 20000])
def test_no_room_for_a_worker_in_the_address_space_runs_on_the_calling_thread(triples, unlimited_bits):
    # 100 MiB hold the fit but not one worker with its stack and heap.
    out = limited_child(triples, "as", 100)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == unlimited_bits[triples]
    assert out.stderr == ALONE.format("the address-space limit leaves too little room")


# RLIMIT_NPROC binds only a user other than root without CAP_SYS_RESOURCE and
# CAP_SYS_ADMIN. As root the child runs as nobody, with the module and the
# screen builder copied where nobody can read them, under the interpreter
# itself rather than the virtual environment (which may sit in a directory
# closed to nobody), or else under the system's own of the same version.
# Where nobody can read neither, the child keeps root's access to files but
# counts its threads as nobody's (the real user id) without those two
# capabilities, which binds it to the limit in the same way.
NOBODY = 65534
PR_CAPBSET_DROP, CAP_SYS_ADMIN, CAP_SYS_RESOURCE = 24, 21, 24


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def counted_as_nobody():
    libc = ctypes.CDLL(None, use_errno=True)
    for capability in (CAP_SYS_ADMIN, CAP_SYS_RESOURCE):
        if libc.prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl(PR_CAPBSET_DROP)")
    os.setresuid(NOBODY, 0, 0)


@pytest.fixture(scope="module")
def unprivileged():
    """(how to become unprivileged in the child, python, module dir)."""
    import Velkora
    import velkora_screens
    if os.geteuid() != 0:
        yield None, sys.executable, None
        return
    home = tempfile.mkdtemp(prefix="velkora-nproc-")
    try:
        os.chmod(home, 0o755)
        shutil.copy(Velkora.__file__, home)
        shutil.copytree(os.path.dirname(velkora_screens.__file__), os.path.join(home, "velkora_screens"))
        for root, dirs, files in os.walk(home):
            for name in dirs + files:
                os.chmod(os.path.join(root, name), 0o755)
        python = os.path.realpath(sys.executable)
        system_python = f"/usr/bin/python{sys.version_info[0]}.{sys.version_info[1]}"
        ways = [(as_nobody, python), (as_nobody, system_python), (counted_as_nobody, python)]
        for become, python in ways:
            if not os.path.exists(python):
                continue
            try:
                probe = subprocess.run([python, "-c", "import Velkora, velkora_screens"],
                                       capture_output=True, preexec_fn=become, cwd=home, timeout=60,
                                       env=dict(os.environ, PYTHONPATH=home))
            except OSError:
                continue
            if probe.returncode == 0:
                yield become, python, home
                return
        pytest.skip("no child can be started that the process-count limit binds")
    finally:
        shutil.rmtree(home, ignore_errors=True)


@pytest.mark.parametrize("nproc, threads, triples, warning", [
    (1, "8", 200, ALONE.format("Resource temporarily unavailable")),
    (1, "8", 2000, ALONE.format("Resource temporarily unavailable")),
    # One worker beside the calling thread fits: nothing is kept in reserve.
    (5, "2", 2000, ""),
])
def test_a_process_count_limit_never_fails_a_call(nproc, threads, triples, warning, unprivileged,
                                                   unlimited_bits):
    become, python, home = unprivileged

    def limit():
        resource.setrlimit(resource.RLIMIT_NPROC, (nproc, nproc))
        if become:
            become()

    out = limited_child(triples, "none", threads=threads, preexec_fn=limit, python=python, cwd=home,
                        path=home)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout == unlimited_bits[triples]
    assert out.stderr == warning
