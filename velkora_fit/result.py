"""Fit: the labelled results of one fit. Every value is under the user's
names: x by guide, y by gene and sample, r by guide triple, s by gene
triple and sample, and the per-observation values aligned with the input
table's rows. Cells that no observation uses (a gene not seen in a sample,
a gene triple not seen in a sample) are NaN. Cost: linear in the screen."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import pandas as pd

if TYPE_CHECKING:
    from matplotlib.axes import Axes

    from .screen import Screen

STOPPED = ("threshold", "max_iterations", "error_rose")


def _grid(values: list[float], rows: pd.Index, columns: pd.Index, cells: np.ndarray) -> pd.DataFrame:
    flat = np.full(len(rows) * len(columns), np.nan)
    flat[cells] = np.asarray(values, dtype=np.float64)[cells]
    return pd.DataFrame(flat.reshape(len(rows), len(columns)), index=rows, columns=columns)


class Fit:
    """The result of `fit`.

    - `mae`: the error history, one value per pass (numpy array);
    - `x`, `xx`: Series by guide; `y`, `yy`: DataFrame gene x sample;
    - `r`, `rr`: Series on a (guide1, guide2, guide3) MultiIndex, one entry
      per set of three guides in the order first observed;
    - `s`, `ss`: DataFrame, (gene1, gene2, gene3) MultiIndex x sample;
    - `tau`, `alpha`, `beta`, `fitted` (x*y + x*y + x*y + r*s from the final
      values) and `residual` (value - fitted): Series aligned with the
      input table's rows;
    - `passes`, `stopped` (one of "threshold", "max_iterations",
      "error_rose"), `seconds` (the whole fit) and `phases` (its seconds
      by phase: building the arguments, then the call's conversion, index
      building, passes and results).
    """

    mae: np.ndarray
    x: pd.Series
    xx: pd.Series
    y: pd.DataFrame
    yy: pd.DataFrame
    r: pd.Series
    rr: pd.Series
    s: pd.DataFrame
    ss: pd.DataFrame
    tau: pd.Series
    alpha: pd.Series
    beta: pd.Series
    fitted: pd.Series
    residual: pd.Series
    passes: int
    stopped: str
    seconds: float
    phases: dict[str, float]

    def __init__(self, screen: Screen, result: list[list[float]], history: np.ndarray, stopped: str,
                 seconds: float, phases: dict[str, float], arguments: dict[str, Any]) -> None:
        self.mae = history
        self.passes = len(history)
        self.stopped = stopped
        self.seconds = seconds
        self.phases = phases
        self._screen = screen
        self._settings = {"max_iterations": arguments["MAX_ITERATIONS"] + 1,
                          "mae_threshold": arguments["MAE_THRESHOLD"], "force": arguments["force"]}

        guides, genes, samples = screen.guides, screen.genes, screen.samples
        self.x = pd.Series(result[1], index=guides, name="x")
        self.xx = pd.Series(result[2], index=guides, name="xx")
        self.y = _grid(result[3], genes, samples, screen._y_cells)
        self.yy = _grid(result[4], genes, samples, screen._y_cells)
        triple = screen._triple
        r_names = guides.to_numpy()[triple[screen._r_first]]
        r_index = pd.MultiIndex.from_arrays(list(r_names.T), names=["guide1", "guide2", "guide3"])
        self.r = pd.Series(result[5], index=r_index, name="r")
        self.rr = pd.Series(result[6], index=r_index, name="rr")
        s_names = genes.to_numpy()[screen._gene_of_guide[triple[screen._s_first]]]
        s_index = pd.MultiIndex.from_arrays(list(s_names.T), names=["gene1", "gene2", "gene3"])
        self.s = _grid(result[7], s_index, samples, screen._s_cells)
        self.ss = _grid(result[8], s_index, samples, screen._s_cells)

        rows = screen._row_index
        self.tau = pd.Series(result[9], index=rows, name="tau")
        self.alpha = pd.Series(result[10], index=rows, name="alpha")
        self.beta = pd.Series(result[11], index=rows, name="beta")
        x = np.asarray(result[1])
        y = np.asarray(result[3])
        n_samples = len(samples)
        y_at = screen._gene_of_guide[triple] * n_samples + screen._sample[:, None]
        xy = x[triple] * y[y_at]
        rs = np.asarray(result[5])[screen._r_id] * np.asarray(result[7])[
            screen._s_id * n_samples + screen._sample]
        fitted = ((xy[:, 0] + xy[:, 1]) + xy[:, 2]) + rs
        self.fitted = pd.Series(fitted, index=rows, name="fitted")
        self.residual = pd.Series(screen._values - fitted, index=rows, name="residual")

    def __repr__(self) -> str:
        last = f"{self.mae[-1]:.6g}" if len(self.mae) else "none"
        return f"<Fit: {self.passes} passes, stopped by {self.stopped}, MAE {last}>"

    def summary(self) -> dict[str, Any]:
        """The fit in a few numbers, as `save` writes them to summary.json."""
        screen = self._screen
        return {
            "passes": self.passes,
            "stopped": self.stopped,
            "mae": float(self.mae[-1]) if len(self.mae) else None,
            "seconds": self.seconds,
            "phases": self.phases,
            "observations": screen.observations,
            "guides": len(screen.guides),
            "genes": len(screen.genes),
            "samples": len(screen.samples),
            **self._settings,
        }

    def to_frames(self) -> dict[str, pd.DataFrame]:
        """The results as DataFrames: "observations" (the input's guides,
        sample and value with tau, alpha, beta, fitted, residual), "guides"
        (x, xx), "y", "yy", "guide_triples" (r, rr), "s", "ss" and "mae"
        (one row per pass)."""
        screen = self._screen
        names = screen._columns
        guide_names = screen.guides.to_numpy()
        observations = pd.DataFrame(
            {names[0]: guide_names[screen._triple[:, 0]], names[1]: guide_names[screen._triple[:, 1]],
             names[2]: guide_names[screen._triple[:, 2]],
             names[3]: screen.samples.to_numpy()[screen._sample], names[4]: screen._values},
            index=screen._row_index)
        for series in (self.tau, self.alpha, self.beta, self.fitted, self.residual):
            observations[series.name] = series
        return {
            "observations": observations,
            "guides": pd.concat([self.x, self.xx], axis=1),
            "y": self.y, "yy": self.yy,
            "guide_triples": pd.concat([self.r, self.rr], axis=1),
            "s": self.s, "ss": self.ss,
            "mae": pd.DataFrame({"mae": self.mae},
                                index=pd.RangeIndex(1, self.passes + 1, name="pass")),
        }

    def save(self, directory: str | os.PathLike[str]) -> Path:
        """Writes every table of `to_frames` as NAME.csv and the summary as
        summary.json into `directory` (created if missing); returns its path."""
        out = Path(directory)
        out.mkdir(parents=True, exist_ok=True)
        for name, frame in self.to_frames().items():
            frame.to_csv(out / f"{name}.csv")
        (out / "summary.json").write_text(json.dumps(self.summary(), indent=2) + "\n")
        return out

    def plot(self, ax: Axes | None = None) -> Axes:
        """Draws the error history (MAE per pass; a log scale when it spans
        more than a factor of ten) on `ax`, or on a new figure; needs
        matplotlib (pip install velkora[plot])."""
        try:
            import matplotlib  # noqa: F401
        except ImportError as missing:
            raise ImportError("Fit.plot needs matplotlib, the optional extra 'plot': "
                              "pip install velkora[plot]") from missing
        from matplotlib.ticker import MaxNLocator
        if ax is None:
            import matplotlib.pyplot as plt
            _, ax = plt.subplots()
        ax.xaxis.set_major_locator(MaxNLocator(integer=True))
        passes = np.arange(1, self.passes + 1)
        ax.plot(passes, self.mae, marker="o", markersize=3)
        finite = self.mae[np.isfinite(self.mae)]
        # A log scale where the error falls by more than a factor of ten.
        if len(finite) and finite.min() > 0 and finite.max() > 10 * finite.min():
            ax.set_yscale("log")
        ax.set_xlabel("pass")
        ax.set_ylabel("mean absolute error")
        ax.set_title(f"{self.passes} passes, stopped by {self.stopped}")
        return ax
