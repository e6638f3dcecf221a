"""The velkora-fit command line: fits a screen from two CSV (or
tab-separated) files and writes the result tables, summary.json and, when
matplotlib is there, mae.png. The progress bar goes to standard error.
Input errors end with exit status 2 and one line that names the file, the
row and the problem; a fault of the fit ends with status 1.
Cost: that of reading the files and one fit."""

from __future__ import annotations

import argparse
import sys
import warnings
from collections.abc import Sequence
from pathlib import Path

from .errors import FitError, FitWarning
from .fitting import fit
from .screen import Screen

PROGRAM = "velkora-fit"


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROGRAM,
        description="Fit a triple-guide knockout screen from a table of observations "
                    "(columns guide1, guide2, guide3, sample, value) and a guide map "
                    "(guide, then gene, under a header row).")
    p.add_argument("observations", help="CSV or tab-separated file of observations")
    p.add_argument("--guide-map", required=True, help="CSV or tab-separated file: guide, gene")
    p.add_argument("--out", required=True, help="directory for the result tables")
    p.add_argument("--max-iterations", type=int, default=100, help="at most this many passes")
    p.add_argument("--threshold", type=float, default=1e-6,
                   help="stop once the error changes by at most this")
    p.add_argument("--seed", type=int, default=0, help="seed of the drawn starting values")
    p.add_argument("--force", action="store_true", help="keep going when the error rises")
    return p


def fail(message: str) -> int:
    print(f"{PROGRAM}: error: {message}", file=sys.stderr)
    return 2


# The hints of the fit's warnings name fit()'s keywords; on the command line
# they name the options that set them.
OPTION_OF_KEYWORD = {
    "force=True": "--force",
    "max_iterations=": "--max-iterations=",
    "raise max_iterations or mae_threshold": "raise --max-iterations or --threshold",
}


def as_options(message: str) -> str:
    for keyword, option in OPTION_OF_KEYWORD.items():
        message = message.replace(keyword, option)
    return message


def main(argv: Sequence[str] | None = None) -> int:
    args = parser().parse_args(argv)
    for path in (args.observations, args.guide_map):
        if not Path(path).is_file():
            return fail(f"{path}: no such file")
    try:
        screen = Screen.read_csv(args.observations, args.guide_map)
    except (ValueError, UnicodeDecodeError) as error:
        return fail(" ".join(str(error).split()))
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", FitWarning)
            result = fit(screen, max_iterations=args.max_iterations, mae_threshold=args.threshold,
                         seed=args.seed, force=args.force, progress=True)
    except ValueError as error:
        return fail(str(error))
    except FitError as error:
        print(f"{PROGRAM}: the fit failed: {error}", file=sys.stderr)
        return 1
    for w in caught:
        print(f"{PROGRAM}: warning: {as_options(str(w.message))}", file=sys.stderr)
    out = result.save(args.out)
    try:
        from matplotlib.figure import Figure
    except ImportError:
        picture = "no mae.png (matplotlib is not installed: pip install velkora[plot])"
    else:
        figure = Figure(figsize=(6, 4))
        result.plot(figure.add_subplot())
        figure.savefig(out / "mae.png", dpi=100, bbox_inches="tight")
        picture = "mae.png"
    print(f"{result.passes} passes, stopped by {result.stopped}, MAE {result.mae[-1]:.6g}; "
          f"wrote the tables, summary.json and {picture} to {out}")
    return 0
