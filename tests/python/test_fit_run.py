"""fit and its results: the warnings, FitError (also through a process
pool), the progress bar driven by the engine's lines, and the labelled
results, their frames, files and plot."""

import io
import json
import pickle
import sys
import warnings
from concurrent.futures import ProcessPoolExecutor

import numpy as np
import pytest

import velkora_fit as vf
from fit_fixtures import SIX_GUIDES, six_guide_table


@pytest.fixture(scope="module")
def screen():
    return vf.Screen.from_table(*six_guide_table())


def quiet_fit(screen, **options):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = vf.fit(screen, progress=False, **options)
    return result, [str(w.message) for w in caught if w.category is vf.FitWarning]


WARNINGS = [
    # options, how the fit stops, the warning's words (None: no warning)
    ({"priors": vf.Priors(tau_x=0.0), "starts": vf.Starts(yy=0.0), "max_iterations": 3},
     "max_iterations", "reached NaN at pass 1; the fit reached NaN; lower the start values"),
    ({"max_iterations": 3, "force": True}, "max_iterations", "stopped at max_iterations=3 with the error still moving"),
    ({"max_iterations": 50, "mae_threshold": 1e-3, "force": True}, "threshold", None),
    ({"max_iterations": 3, "mae_threshold": float("inf")}, "threshold", None),
]


@pytest.mark.parametrize("options, stopped, words", WARNINGS)
def test_fit_warns_whenever_it_may_not_be_what_was_asked(screen, options, stopped, words):
    result, texts = quiet_fit(screen, **options)
    assert result.stopped == stopped
    if words is None:
        assert texts == []
    else:
        assert len(texts) == 1 and words in texts[0], texts


def test_a_rising_error_stops_the_fit_with_a_warning():
    table = vf.Screen.from_table(*six_guide_table(samples=("S1", "S2", "S3")))
    risen = [quiet_fit(table, seed=seed, max_iterations=30) for seed in range(6)]
    stops = [r for r, texts in risen if r.stopped == "error_rose"]
    assert stops, [r.stopped for r, _ in risen]
    result = stops[0]
    assert result.mae[-1] > result.mae[-2]
    [text] = [t for r, texts in risen if r is result for t in texts]
    assert "because the error rose" in text and "force=True" in text


def test_fit_error_keeps_the_engines_text_and_pickles(screen):
    arguments = screen.arguments()
    arguments["hash_td"] = {"A0_A1_C0": (0, 0)}  # three parts, not four
    with pytest.raises(vf.FitError) as info:
        vf.raw_call(arguments)
    error = info.value
    assert isinstance(error, Exception) and error.message == "Error collect_all_x_keys"
    assert "key grammar" in error.hint
    copy = pickle.loads(pickle.dumps(error))
    assert (type(copy), copy.message, copy.hint, str(copy)) == (vf.FitError, error.message, error.hint, str(error))


def test_fit_error_comes_back_through_a_process_pool(screen):
    arguments = screen.arguments()
    arguments["gene_to_guide_map"] = {}
    with ProcessPoolExecutor(max_workers=1) as pool:
        with pytest.raises(vf.FitError, match="Failed to map gene to guides"):
            pool.submit(vf.raw_call, arguments).result(timeout=120)


def test_other_errors_pass_through_unchanged(screen):
    arguments = screen.arguments()
    arguments["all_x"] = ["1"]
    with pytest.raises(TypeError, match="argument 'all_x'"):
        vf.raw_call(arguments)


def test_the_progress_bar_follows_the_passes_and_verbose_echoes_the_lines(screen, monkeypatch, capsys):
    bar = io.StringIO()
    monkeypatch.setattr(sys, "stderr", bar)
    result = vf.fit(screen, max_iterations=4, mae_threshold=-1.0, force=True, progress=True, verbose=True)
    drawn = bar.getvalue()
    assert "4/4" in drawn and f"MAE {float(result.mae[-1])!r}" in drawn, drawn
    out = capsys.readouterr().out
    assert out.count("Iteration ") == 4 and out.startswith("Extracting references for speed up.\n")
    quiet = vf.fit(screen, max_iterations=4, mae_threshold=-1.0, force=True, progress=False)
    assert capsys.readouterr().out == "" and list(quiet.mae) == list(result.mae)


def test_results_are_labelled_and_fitted_follows_the_final_values(screen):
    result, _ = quiet_fit(screen, max_iterations=5, force=True)
    assert result.passes == 5 and len(result.mae) == 5
    assert list(result.x.index) == list(SIX_GUIDES) and list(result.y.index) == ["A", "B"]
    assert list(result.y.columns) == ["S1", "S2"]
    assert result.r.index.names == ["guide1", "guide2", "guide3"]
    assert result.s.index.names == ["gene1", "gene2", "gene3"] and list(result.s.columns) == ["S1", "S2"]
    observations, _ = six_guide_table()
    # The engine's last error is the mean absolute residual of the final values.
    assert np.isclose(result.residual.abs().mean(), result.mae[-1], rtol=1e-12)
    assert np.allclose(result.fitted + result.residual, observations["value"])
    first = observations.iloc[0]
    g = [first["guide1"], first["guide2"], first["guide3"]]
    expected = sum(result.x[n] * result.y.loc[SIX_GUIDES[n], first["sample"]] for n in g)
    key = next(k for k in result.r.index if sorted(k) == sorted(g))
    genes = sorted(SIX_GUIDES[n] for n in g)
    s_key = next(k for k in result.s.index if sorted(k) == genes)
    expected += result.r[key] * result.s.loc[s_key, first["sample"]]
    assert np.isclose(result.fitted.iloc[0], expected)
    assert result.tau.index.equals(observations.index)


def test_to_frames_save_and_plot(screen, tmp_path):
    result, _ = quiet_fit(screen, max_iterations=3, force=True)
    frames = result.to_frames()
    assert set(frames) == {"observations", "guides", "y", "yy", "guide_triples", "s", "ss", "mae"}
    assert list(frames["observations"].columns) == [
        "guide1", "guide2", "guide3", "sample", "value", "tau", "alpha", "beta", "fitted", "residual"]
    out = result.save(tmp_path / "results")
    summary = json.loads((out / "summary.json").read_text())
    assert summary["passes"] == 3 and summary["stopped"] == "max_iterations"
    assert {p.name for p in out.iterdir()} == {f"{n}.csv" for n in frames} | {"summary.json"}
    matplotlib = pytest.importorskip("matplotlib")
    from matplotlib.figure import Figure
    ax = result.plot(Figure().add_subplot())
    assert len(ax.lines[0].get_xdata()) == 3
    assert matplotlib is not None


def test_plot_without_matplotlib_names_the_extra(screen, monkeypatch):
    result, _ = quiet_fit(screen, max_iterations=1)
    monkeypatch.setitem(sys.modules, "matplotlib", None)
    with pytest.raises(ImportError, match=r"velkora\[plot\]"):
        result.plot()
