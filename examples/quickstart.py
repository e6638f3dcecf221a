"""Quick start: make a synthetic triple-guide knockout screen as a table,
fit it through velkora_fit, and show the error history, where the time of
the fit goes and the genes with the largest fitted effect; the error
history is drawn to mae.png.

Run it with ./scripts/demo.sh (which builds and installs the module first),
or directly once Velkora is installed:

    python examples/quickstart.py --observations 1000000
"""

import argparse
import time
import warnings

import velkora_fit
from velkora_screens.tables import synthetic_table


def demo_table(observations=100_000, genes=200, samples=5, seed=1):
    """The synthetic screen of about `observations` observations as tables,
    with its planted values (velkora_screens.tables.synthetic_table)."""
    return synthetic_table(genes=genes, samples=samples, triples=max(1, observations // samples),
                           seed=seed)


def demo_fit(table, progress=None, **options):
    """The screen of `table` and its fit through velkora_fit, with the
    default settings unless `options` (the options of velkora_fit.fit) say
    otherwise, and the seconds the table took to become a screen."""
    started = time.perf_counter()
    screen = velkora_fit.Screen.from_table(table["observations"], table["guide_map"])
    built = time.perf_counter() - started
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", velkora_fit.FitWarning)
        result = velkora_fit.fit(screen, progress=progress, **options)
    for w in caught:
        print(f"warning: {w.message}")
    return screen, result, built


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--observations", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=200)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--iterations", type=int, default=100, help="at most this many passes")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--plot", default="mae.png", help="where to draw the error history")
    args = parser.parse_args()

    table = demo_table(args.observations, args.genes, args.samples, args.seed)
    screen, result, built = demo_fit(table, max_iterations=args.iterations)
    print(f"Screen: {len(screen.genes)} genes, {len(screen.guides)} guides, "
          f"{len(screen.samples)} samples, {screen.observations} observations.")
    print("Error (MAE): the mean absolute difference between the observed values "
          f"and the model's fitted values, over all observations; stopped by {result.stopped}.")
    for k, value in enumerate(result.mae, start=1):
        print(f"  pass {k:>3}: {value:.6f}")
    print("Time:")
    phases = {"table to screen": built, **result.phases, "whole fit": result.seconds}
    for phase, seconds in phases.items():
        label = f"{result.passes} passes" if phase == "passes" else phase
        print(f"  {label:<20} {seconds:8.3f} s")
    effect = result.y.abs().mean(axis=1).sort_values(ascending=False)
    print("Top genes by mean |fitted y| over the samples:")
    for gene, value in effect.head(5).items():
        print(f"  {gene}: {value:.4f}")
    try:
        from matplotlib.figure import Figure
    except ImportError:
        print("matplotlib is not installed (pip install velkora[plot]): no plot drawn.")
    else:
        figure = Figure(figsize=(6, 4))
        result.plot(figure.add_subplot())
        figure.savefig(args.plot, dpi=100, bbox_inches="tight")
        print(f"Error history drawn to {args.plot}.")


if __name__ == "__main__":
    main()
