"""The run's lines on sys.stdout: progress with verbose, per-key lines with
debug, the stopping messages always, in order with the caller's prints."""

import os
import subprocess
import sys
import textwrap
from decimal import Decimal

from conftest import ROOT, empty_screen, run, small_screen

EXTRACTING = ("Extracting references for speed up.\n"
              "Extracting x values.\nExtracting y values.\nExtracting r values.\n"
              "Extracting s values.\nExtracting tau values.\nExtracting mae values.\n")
UPDATING = "".join(f"Updating {f} values\n" for f in ("x", "xx", "y", "yy", "r", "rr", "s", "ss", "tau"))
UPDATING += "Updating MAE value\n"
INCREASED = ("Breaking CAVI: MAE increased with step. \n"
             " Init model with force=True if you want to keep going.\n")
THRESHOLD = "Breaking CAVI: MAE_THRESHOLD reached.\n"


def system_float(v):
    """A float as the module prints it: shortest round trip, no exponent, no
    trailing .0."""
    if v != v:
        return "NaN"
    if v in (float("inf"), float("-inf")):
        return "inf" if v > 0 else "-inf"
    text = format(Decimal(repr(v)), "f")
    if "." in text:
        text = text.rstrip("0").rstrip(".")
    return text


def test_system_float_helper():
    assert [system_float(v) for v in (2.0, -0.0, 1e-7, 0.1, 1e22, float("nan"))] == \
        ["2", "-0", "0.0000001", "0.1", "10000000000000000000000", "NaN"]


def test_verbose_lines_of_a_run(capsys):
    result = run(small_screen(verbose=True, MAX_ITERATIONS=2, MAE_THRESHOLD=-1.0, force=True))
    out = capsys.readouterr().out
    history = result[0]
    assert len(history) == 4
    expected = EXTRACTING + "".join(
        UPDATING + f"Iteration {k} complete.\nMAE at {system_float(history[k])}.\n" for k in (1, 2, 3))
    assert out == expected


def test_quiet_run_prints_nothing_at_the_bound(capsys):
    run(small_screen(MAX_ITERATIONS=1, MAE_THRESHOLD=-1.0, force=True))
    assert capsys.readouterr().out == ""


def test_stopping_messages_are_printed_without_verbose(capsys):
    result = run(small_screen(MAX_ITERATIONS=50, MAE_THRESHOLD=float("inf")))
    assert capsys.readouterr().out == THRESHOLD
    assert len(result[0]) == 2

    result = run(small_screen(MAX_ITERATIONS=50, MAE=[0.0]))
    assert capsys.readouterr().out == INCREASED
    assert len(result[0]) == 2


def test_debug_lines_of_the_index(capsys):
    run(small_screen(debug=True, MAX_ITERATIONS=0, MAE_THRESHOLD=-1.0, force=True))
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == 'update x : ["a1_b1_c1_S1", "a1_b1_c1_S2"]'
    assert lines[1] == 'update x : ["a2_b1_c1_S1", "a2_b1_c1_S2"]'
    assert 'update r : ["a1_b1_c1_S1", "a1_b1_c1_S2"]' in lines
    assert 'update s : ["a1_b1_c1_S1", "a2_b1_c1_S1"]' in lines
    assert any(line.startswith("Old xgi ") for line in lines)
    assert lines[-1].startswith("New MAE ")


def test_lines_in_order_with_the_callers_prints(capsys):
    print("before")
    run(empty_screen(verbose=True))
    print("after")
    out = capsys.readouterr().out
    assert out.startswith("before\n" + EXTRACTING + UPDATING + "Iteration 1 complete.\nMAE at NaN.\n")
    assert out.endswith("after\n")


def test_lines_reach_a_piped_stdout_in_order():
    code = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        from conftest import empty_screen
        import Velkora
        print("before")
        Velkora.start_inference(**empty_screen(verbose=True))
        print("after")
    """)
    out = subprocess.run([sys.executable, "-c", code, os.path.join(ROOT, "tests", "python")],
                         capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "before\n" + EXTRACTING + UPDATING + \
        "Iteration 1 complete.\nMAE at NaN.\nafter\n"
