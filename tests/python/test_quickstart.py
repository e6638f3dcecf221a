"""The demo must keep showing a fit through the table path: every pass
runs, every error is finite and the error moves. A change of the synthetic
recipe, of the companion package or of the progress lines that breaks the
demo fails here first."""

import sys

import numpy as np
import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "examples"))

from quickstart import demo_fit, demo_table  # noqa: E402


@pytest.mark.parametrize("observations, samples, seed", [(2000, 5, 1), (3000, 3, 7)])
def test_demo_fit_runs_every_pass_with_a_moving_finite_error(observations, samples, seed):
    table = demo_table(observations=observations, genes=40, samples=samples, seed=seed)
    screen, result, built = demo_fit(table, progress=False, max_iterations=7, force=True,
                                     mae_threshold=-1.0)
    assert result.passes == 7 and result.stopped == "max_iterations"
    assert np.isfinite(result.mae).all(), result.mae
    assert (np.diff(result.mae) != 0).all(), result.mae
    # Better than the all-zero fit, whose error is the mean |value|.
    assert result.mae[-1] < table["observations"]["value"].abs().mean()
    for values in (result.x, result.y.stack(), result.r, result.s.stack(), result.tau):
        assert np.isfinite(values.to_numpy()).all()
    assert built >= 0 and all(t >= 0 for t in result.phases.values()), result.phases
    assert result.seconds >= result.phases["index building"] + result.phases["passes"]


def test_demo_table_size_follows_the_requested_observations():
    table = demo_table(observations=1000, genes=30, samples=4)
    assert len(table["observations"]) == 1000
    assert table["observations"]["sample"].nunique() == 4


def test_demo_writes_the_error_history_picture(tmp_path, monkeypatch):
    pytest.importorskip("matplotlib")
    import quickstart
    monkeypatch.setattr(sys, "argv", ["quickstart.py", "--observations", "1500", "--genes", "30",
                                      "--iterations", "3", "--plot", str(tmp_path / "mae.png")])
    quickstart.main()
    assert (tmp_path / "mae.png").stat().st_size > 0
