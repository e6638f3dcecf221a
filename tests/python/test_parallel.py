"""Results do not depend on the number of worker threads, and fits run in
children forked after a fit in the parent."""

import json
import multiprocessing
import os
import struct
import subprocess
import sys
import textwrap

from conftest import empty_screen, run, same_floats, small_screen

FIT_SCRIPT = textwrap.dedent("""
    import json, struct, sys
    from velkora_screens import synthetic_screen
    import Velkora
    screen = synthetic_screen(genes=40, samples=3, triples=400, seed=11, MAX_ITERATIONS=8,
                              force=True, MAE_THRESHOLD=-1.0)
    result = Velkora.start_inference(**screen)
    # Bit patterns, so that NaN and signed zeros compare exactly.
    print(json.dumps([[struct.pack("<d", v).hex() for v in part] for part in result]))
""")


# A screen whose fit moves every family: the synthetic screen's own starts
# (y, r and s at 0, prior means 0) are a fixed point of the updates, where
# only tau changes. Seeded starts and companion priors of mean 1 make every
# step's sums matter, with lists long enough to be cut into several pieces.
MOVING_FIT_SCRIPT = textwrap.dedent("""
    import json, random, struct
    from velkora_screens import synthetic_screen
    import Velkora
    screen = synthetic_screen(genes=20, samples=3, triples=6000, seed=11, MAX_ITERATIONS=5,
                              force=True, MAE_THRESHOLD=-1.0, repeat_share=0.1)
    rng = random.Random(5)
    for name in ("all_y", "all_r", "all_s"):
        screen[name] = [rng.gauss(0.0, 0.1) for _ in screen[name]]
    for family in ("xx", "yy", "rr", "ss"):
        screen[f"prio_mu_{family}"] = 1.0
        screen[f"prio_tau_{family}"] = 1000.0
    result = Velkora.start_inference(**screen)
    print(json.dumps([[struct.pack("<d", v).hex() for v in part] for part in result]))
""")


def fit_in_child(threads, script=FIT_SCRIPT):
    env = dict(os.environ)
    env.pop("VELKORA_NUM_THREADS", None)
    if threads is not None:
        env["VELKORA_NUM_THREADS"] = str(threads)
    out = subprocess.run([sys.executable, "-c", script],
                         capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])


def test_one_thread_and_the_default_give_identical_bits():
    one = fit_in_child(1)
    default = fit_in_child(None)
    assert len(one) == 12
    assert one == default


def test_a_moving_fit_gives_identical_bits_at_any_thread_count():
    one = fit_in_child(1, MOVING_FIT_SCRIPT)
    mae = [struct.unpack("<d", bytes.fromhex(v))[0] for v in one[0]]
    assert len(set(mae[1:])) == len(mae) - 1, "the error moves on every pass"
    for threads in (2, 3, 8, 17):
        assert fit_in_child(threads, MOVING_FIT_SCRIPT) == one, f"{threads} threads"


def _fit(seed):
    s = small_screen(MAX_ITERATIONS=seed, MAE_THRESHOLD=-1.0, force=True)
    return run(s)


def test_fork_pool_after_a_fit_in_the_parent():
    parent = [_fit(k) for k in (1, 2, 3)]
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(3) as pool:
        pending = pool.map_async(_fit, [1, 2, 3, 1, 2, 3])
        children = pending.get(timeout=120)
    for k, result in enumerate(children):
        expected = parent[k % 3]
        assert all(same_floats(a, b) for a, b in zip(result, expected))


def test_calls_from_several_threads_run_one_at_a_time(monkeypatch):
    # A Python-level sys.stdout lets other threads run while a line is
    # written. Their calls wait until the running one has returned: the
    # lines of each call form one block, and each call gets its own result.
    import threading
    import time

    writers = []

    class Yielding:
        def write(self, text):
            writers.append(threading.get_ident())
            time.sleep(0.0005)
            return len(text)

        def flush(self):
            pass

    expected = [_fit(k) for k in (1, 2, 3, 4)]
    results = [None] * 4
    monkeypatch.setattr(sys, "stdout", Yielding())

    def work(i):
        s = small_screen(MAX_ITERATIONS=i + 1, MAE_THRESHOLD=-1.0, force=True, verbose=True)
        results[i] = run(s)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    monkeypatch.undo()
    for got, want in zip(results, expected):
        assert got is not None
        assert all(same_floats(a, b) for a, b in zip(got, want))
    blocks = [w for i, w in enumerate(writers) if i == 0 or writers[i - 1] != w]
    assert len(blocks) == 4


def test_a_call_from_inside_a_write_on_the_same_thread(monkeypatch):
    inner = []

    class Reentrant:
        def write(self, text):
            if not inner:
                inner.append(run(empty_screen()))
            return len(text)

    monkeypatch.setattr(sys, "stdout", Reentrant())
    outer = run(small_screen(verbose=True))
    monkeypatch.undo()
    assert len(outer) == 12 and len(inner[0]) == 12
