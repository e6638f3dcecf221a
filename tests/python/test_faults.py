"""Faults reach the caller as FaultException: its type and instances, the
texts of shape errors and of the engine's own checks end to end, the
diagnostic on standard error, and exhausted memory as MemoryError."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import ROOT, empty_screen, fault_of, run, small_screen


def test_fault_exception_type():
    exc = fault_of(run, empty_screen(all_x=[1.0]))
    t = type(exc)
    assert t.__name__ == "FaultException"
    assert t.__qualname__ == "FaultException"
    assert t.__module__ == "velkora_runtime"
    assert t.__bases__ == (BaseException,)
    assert not issubclass(t, Exception)
    assert t.__doc__ is None
    assert set(vars(t)) <= {"__module__", "__dict__", "__weakref__", "__doc__"}


def test_not_caught_by_except_exception():
    caught = None
    try:
        try:
            run(empty_screen(all_x=[1.0]))
        except Exception:  # noqa: BLE001 - must not catch the fault
            pytest.fail("except Exception caught a FaultException")
    except BaseException as exc:  # noqa: BLE001
        caught = exc
    assert type(caught).__name__ == "FaultException"


def test_instance_holds_the_message_alone():
    exc = fault_of(run, empty_screen(all_x=[1.0]))
    assert len(exc.args) == 1
    assert str(exc) == exc.args[0]
    assert "shape error" in exc.args[0]


def test_one_type_for_every_fault():
    a = fault_of(run, empty_screen(all_x=[1.0]))
    b = fault_of(run, empty_screen(all_D=[1.0, 2.0]))
    c = fault_of(run, small_screen(guide_to_gene_map={}))
    assert type(a) is type(b) is type(c)


def test_the_next_call_after_a_fault_runs_normally():
    fault_of(run, empty_screen(all_x=[1.0]))
    fault_of(run, small_screen(guide_to_gene_map={}))
    result = run(small_screen())
    assert len(result) == 12


# Shape errors: the first array that does not fit decides the kind.
SHAPE_ERRORS = [
    ("one value short", dict(all_xx=[1.0]), "out of bounds"),
    ("one value too many", dict(all_r=[1.0, 2.0]), "incompatible shape"),
    ("zero rows, one value", dict(all_x=[1.0], all_xx=[], all_x_nrow=0), "incompatible shape"),
    ("2^32 by 2^32", dict(all_y_nrow=2 ** 32, all_y_ncol=2 ** 32), "overflow"),
    ("0 by 2^63", dict(all_s_nrow=0, all_s_ncol=2 ** 63, all_s=[], all_ss=[]), "overflow"),
    ("first failure wins", dict(all_xx=[1.0], all_y=[0.0] * 7), "out of bounds"),
    ("D too long", dict(all_D=[1.0, 2.0]), "incompatible shape"),
]


@pytest.mark.parametrize("overrides, kind", [s[1:] for s in SHAPE_ERRORS],
                         ids=[s[0] for s in SHAPE_ERRORS])
def test_shape_errors(overrides, kind, capfd):
    exc = fault_of(run, empty_screen(verbose=True, debug=True, **overrides))
    message = str(exc)
    assert kind in message
    for other in {"overflow", "out of bounds", "incompatible shape"} - {kind}:
        assert other not in message
    out, err = capfd.readouterr()
    assert out == ""                 # nothing printed before the fault, even with verbose
    assert message in err            # the diagnostic names the message


def test_diagnostic_names_thread_and_place(capfd):
    exc = fault_of(run, empty_screen(all_x=[1.0]))
    err = capfd.readouterr().err
    assert str(exc) in err
    assert "faulted at" in err and "start_inference.cpp" in err


def _broken(**changes):
    s = small_screen()
    for name, change in changes.items():
        s[name] = change(s[name]) if callable(change) else change
    return s


# The engine's own fault texts, end to end (exact), and the platform's kinds
# (by their leading words).
ENGINE_FAULTS = [
    ("guide without gene", _broken(guide_to_gene_map={}), "Failed to map guide to gene", True),
    ("gene without guides", _broken(gene_to_guide_map=lambda m: {k: v for k, v in m.items() if k != "A"}),
     "Failed to map gene to guides", True),
    ("y key of one part", _broken(hash_y=lambda m: {**m, "A": (0, 0)}), "Error collect_all_y_keys.", True),
    ("r key of two parts", _broken(hash_r=lambda m: {**m, "a1_b1": 0}), "Error collect_all_r_keys", True),
    ("s key of three parts", _broken(hash_s=lambda m: {**m, "A_B_S1": (0, 0)}), "Error collect_all_s_keys", True),
    ("no r key", _broken(hash_r={}), "Error find_r_keys in collect_all_x_keys", True),
    ("no s key", _broken(hash_s={}), "Error find_s_keys in collect_all_x_keys", True),
    ("data key of three parts", _broken(hash_td=lambda m: {**m, "a1_b1_S1": (0, 0)}),
     "Error collect_all_x_keys", True),
    ("empty history", _broken(MAE=[]),
     "index fault: the index -1 is outside MAE of length 1; the MAE history must hold at least one value",
     True),
    ("x index outside all_x", _broken(hash_x=lambda m: {**m, "a1": 99}), "missing entry", False),
    ("y cell outside all_y", _broken(hash_y=lambda m: {**m, "A_S1": (3, 0)}), "missing entry", False),
]


@pytest.mark.parametrize("screen, text, exact", [f[1:] for f in ENGINE_FAULTS],
                         ids=[f[0] for f in ENGINE_FAULTS])
def test_engine_fault_texts(screen, text, exact):
    message = str(fault_of(run, screen))
    if exact:
        assert message == text
    else:
        assert message.startswith(text), message


def test_failing_write_to_stdout_is_a_fault(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("disk full")

        def flush(self):
            pass

    monkeypatch.setattr(sys, "stdout", Broken())
    exc = fault_of(run, small_screen(verbose=True))
    monkeypatch.undo()
    assert str(exc).startswith("could not write to sys.stdout: ")
    assert "disk full" in str(exc)


class NestingWriter:
    """A sys.stdout whose write calls start_inference again, `levels` times
    deep; the innermost write raises ValueError."""

    def __init__(self, levels):
        self.levels = levels

    def write(self, text):
        if self.levels == 0:
            raise ValueError("disk full")
        self.levels -= 1
        run(small_screen(verbose=True))
        return len(text)

    def flush(self):
        pass


@pytest.mark.parametrize("levels, text", [
    (0, "could not write to sys.stdout: ValueError: disk full"),
    (1, "could not write to sys.stdout: a call of start_inference nested 1 deep in the write "
        "could not write to sys.stdout: ValueError: disk full"),
    (3, "could not write to sys.stdout: a call of start_inference nested 3 deep in the write "
        "could not write to sys.stdout: ValueError: disk full"),
])
def test_a_write_fault_of_nested_calls_keeps_the_innermost_cause_and_the_depth(levels, text, monkeypatch,
                                                                               capfd):
    capfd.readouterr()
    monkeypatch.setattr(sys, "stdout", NestingWriter(levels))
    exc = fault_of(run, small_screen(verbose=True))
    monkeypatch.undo()
    assert str(exc) == text
    # One diagnostic, where the innermost fault arose.
    err = capfd.readouterr().err
    assert err.count("faulted at") == 1, err
    assert "\ncould not write to sys.stdout: ValueError: disk full\n" in err


def test_stdout_none_drops_the_lines(monkeypatch):
    monkeypatch.setattr(sys, "stdout", None)
    result = run(small_screen(verbose=True))
    monkeypatch.undo()
    assert len(result) == 12


def test_exhausted_memory_raises_memory_error_and_the_interpreter_goes_on():
    # In a child with a capped address space: a sequence too long to hold
    # exhausts memory while it converts; the next call still works.
    code = textwrap.dedent("""
        import resource, sys
        sys.path.insert(0, sys.argv[1])
        from conftest import empty_screen
        import Velkora
        soft, hard = resource.getrlimit(resource.RLIMIT_AS)
        with open("/proc/self/statm") as f:
            used = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), hard))
        try:
            Velkora.start_inference(**empty_screen(all_x=range(10 ** 10)))
        except MemoryError:
            print("MemoryError")
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
        try:
            Velkora.start_inference(**empty_screen(all_x=[1.0]))
        except BaseException as exc:
            print(type(exc).__name__)
    """)
    out = subprocess.run([sys.executable, "-c", code, os.path.join(ROOT, "tests", "python")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "FaultException"]
