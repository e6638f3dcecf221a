"""No reference is leaked, on success or on any error path: many calls show
no growth of traced memory, and the caller's objects keep their reference
counts."""

import gc
import sys
import tracemalloc

import Velkora
from conftest import PARAMETERS, empty_screen, small_screen


class RaisingIter:
    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        raise IndexError

    def __iter__(self):
        yield 1.0
        raise ValueError("broken iterator")


class BadFloat:
    def __float__(self):
        raise TypeError("no float today")


class Writer:
    """A sys.stdout whose write raises `exception` (an exception kept until
    the call ends, or an error), or calls start_inference `nest` levels deep
    first."""

    def __init__(self, exception, nest=0):
        self.exception, self.nest = exception, nest

    def write(self, text):
        if self.nest > 0:
            self.nest -= 1
            Velkora.start_inference(**small_screen(verbose=True))
        raise self.exception

    def flush(self):
        pass


def printing_to(writer, screen):
    def call():
        old, sys.stdout = sys.stdout, writer
        try:
            Velkora.start_inference(**screen)
        finally:
            sys.stdout = old
    return call


def calls():
    """One call per road through the module: success and each kind of failure."""
    s = small_screen()
    e = empty_screen()
    yield lambda: Velkora.start_inference(**s)                                      # a fit
    yield lambda: Velkora.start_inference(**e)                                      # a fit without keys
    yield lambda: Velkora.start_inference(*[s[n] for n in PARAMETERS])              # positional fit
    yield lambda: Velkora.start_inference()                                         # missing
    yield lambda: Velkora.start_inference(*[s[n] for n in PARAMETERS], 1)           # too many
    yield lambda: Velkora.start_inference(**dict(s, zzz=1))                         # unexpected
    yield lambda: Velkora.start_inference(True, **s)                                # twice
    yield lambda: Velkora.start_inference(**dict(s, verbose=1))                     # flag
    yield lambda: Velkora.start_inference(**dict(s, all_D=[1.0, 2.0, "x"]))         # list element
    yield lambda: Velkora.start_inference(**dict(s, all_D=RaisingIter()))           # user iterator
    yield lambda: Velkora.start_inference(**dict(s, prio_tau_ss=BadFloat()))        # user __float__
    yield lambda: Velkora.start_inference(**dict(s, hash_td={**s["hash_td"], "k": (1, 2, 3)}))
    yield lambda: Velkora.start_inference(**dict(s, hash_td={**s["hash_td"], "k": (1, -2)}))
    yield lambda: Velkora.start_inference(**dict(s, gene_to_guide_map={"A": ["a1", 5]}))
    yield lambda: Velkora.start_inference(**dict(s, ncgenes=["\udc80"]))
    yield lambda: Velkora.start_inference(**dict(s, all_xx=[1.0]))                  # shape error
    yield lambda: Velkora.start_inference(**dict(s, guide_to_gene_map={}))          # engine fault
    v = dict(s, verbose=True)
    yield printing_to(Writer(GeneratorExit("kept")), v)                              # kept till the end
    yield lambda: printing_to(Writer(OSError("full"), nest=2), v)()                  # nested write fault


def run_all(rounds):
    for _ in range(rounds):
        for call in calls():
            try:
                call()
            except BaseException:  # noqa: BLE001 - every road counts
                pass


def test_no_growth_over_many_calls(capfd):
    run_all(20)
    gc.collect()
    tracemalloc.start()
    try:
        run_all(5)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        run_all(200)
        gc.collect()
        after = tracemalloc.get_traced_memory()[0]
    finally:
        tracemalloc.stop()
    capfd.readouterr()
    # 19 roads x 200 rounds: a leak of one small object per call would show
    # as more than 100 KiB.
    assert after - before < 32 * 1024, after - before


def test_callers_objects_keep_their_reference_counts():
    s = small_screen()
    s["prio_mu_x"] = float("0.5")  # objects of this call alone (small ints are shared)
    watched = [s["all_D"], s["all_D"][0], s["hash_td"], next(iter(s["hash_td"])),
               next(iter(s["hash_td"].values())), s["gene_to_guide_map"]["A"], s["ncgenes"][0],
               s["all_x"], s["prio_mu_x"]]
    bad_last = dict(s, all_D=s["all_D"][:-1] + ["x"])
    counts = [sys.getrefcount(o) for o in watched]
    for _ in range(50):
        for args in (s, bad_last, dict(s, all_xx=[1.0]), dict(s, guide_to_gene_map={})):
            try:
                Velkora.start_inference(**args)
            except BaseException:  # noqa: BLE001
                pass
    del args
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == counts
