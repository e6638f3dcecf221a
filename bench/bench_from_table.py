"""Benchmark of the table path of velkora_fit: a table of observations
turned into a Screen (Screen.from_table: checks and numbering) and into the
54 arguments of the raw call (Screen.arguments: key texts, maps and
arrays), beside the call's own phases for one pass.

The table is velkora_screens.synthetic_table: 200 genes x 3 guides, 5
samples, seed 1, as many triples as give the requested rows. Each figure is
the median of --repeat runs; the target is from_table + arguments within
1.5 s at 1M rows. The worker pool runs 2 threads (VELKORA_NUM_THREADS=2 is
set unless given); numpy and pandas work on one thread here.

Run with the module installed: .venv/bin/python bench/bench_from_table.py
[--rows 1000000] [--repeat 5]
"""

import argparse
import os

os.environ.setdefault("VELKORA_NUM_THREADS", "2")

import statistics  # noqa: E402
import time  # noqa: E402
import warnings  # noqa: E402

import velkora_fit  # noqa: E402
from velkora_screens.tables import synthetic_table  # noqa: E402

TARGET = 1.5  # seconds for from_table + arguments at 1M rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    started = time.perf_counter()
    table = synthetic_table(genes=200, samples=5, triples=args.rows // 5, seed=1)
    print(f"{len(table['observations']):,} rows (200 genes x 3 guides, 5 samples); "
          f"table made in {time.perf_counter() - started:.1f} s; load average "
          f"{' '.join(f'{v:.2f}' for v in os.getloadavg())}")

    timings = {"from_table": [], "arguments": [], "from_table + arguments": []}
    for _ in range(args.repeat):
        t0 = time.perf_counter()
        screen = velkora_fit.Screen.from_table(table["observations"], table["guide_map"])
        t1 = time.perf_counter()
        arguments = screen.arguments()
        t2 = time.perf_counter()
        # Released outside the timing: a caller keeps the arguments for its call.
        del arguments
        timings["from_table"].append(t1 - t0)
        timings["arguments"].append(t2 - t1)
        timings["from_table + arguments"].append(t2 - t0)
    for name, values in timings.items():
        median = statistics.median(values)
        runs = ", ".join(f"{v:.3f}" for v in values)
        verdict = ""
        if name == "from_table + arguments" and args.rows == 1_000_000:
            verdict = f"  target <= {TARGET} s: {median / TARGET:.2f}x " + (
                "met" if median <= TARGET else "NOT MET")
        print(f"  {name:<24} {median:7.3f} s (runs {runs}){verdict}")

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", velkora_fit.FitWarning)
        result = velkora_fit.fit(screen, max_iterations=1, progress=False)
    print("one pass through velkora_fit.fit:")
    for phase, seconds in {**result.phases, "whole fit": result.seconds}.items():
        print(f"  {phase:<24} {seconds:7.3f} s")
    print(f"load average at the end: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")


if __name__ == "__main__":
    main()
