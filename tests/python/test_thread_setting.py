"""The worker pool never ends the interpreter: a thread setting the pool
cannot honour is capped or ignored with one warning, and a process whose
limits leave no room for threads still ends its call with a result,
MemoryError or FaultException, never by a signal. Each case runs in a child
process of its own, with a timeout, since a failure here kills the process."""

import json
import os
import subprocess
import sys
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
