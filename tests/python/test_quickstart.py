"""The demo's screen must keep showing a fit: every pass runs, every error is
finite and the error moves. A change of the synthetic recipe or of the
progress lines that breaks the demo fails here first."""

import math
import sys

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "examples"))

from quickstart import demo_screen, timed_fit  # noqa: E402


@pytest.mark.parametrize("observations, samples, seed", [(2000, 5, 1), (3000, 3, 7)])
def test_demo_screen_runs_every_pass_with_a_moving_finite_error(observations, samples, seed):
    screen = demo_screen(observations=observations, genes=40, samples=samples,
                         iterations=6, seed=seed)
    result, times = timed_fit(screen)
    passes = result[0][len(screen["MAE"]):]
    assert len(passes) == 7
    assert all(math.isfinite(v) for v in passes), passes
    assert all(a != b for a, b in zip(passes, passes[1:])), passes
    # Better than the all-zero fit, whose error is the mean |D|.
    assert passes[-1] < sum(abs(d) for d in screen["all_D"]) / len(screen["all_D"])
    for values in result[1:]:
        assert all(math.isfinite(v) for v in values)
    assert all(t >= 0 for t in times.values()), times
    assert times["whole call"] >= times["index building"] + times["passes"]


def test_demo_screen_size_follows_the_requested_observations():
    screen = demo_screen(observations=1000, genes=30, samples=4, iterations=0)
    assert len(screen["hash_td"]) == len(screen["all_D"]) == 1000
    assert screen["all_tau_nrow"] == 250
