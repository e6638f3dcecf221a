"""Quick start: build a synthetic screen, fit it with progress lines, and
print the MAE history and the time the fit took.

Run it with ./scripts/demo.sh (which builds and installs the module first),
or directly once Velkora is installed: python examples/quickstart.py
"""

import argparse
import sys
import time

import Velkora
from velkora_screens import synthetic_screen


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--genes", type=int, default=200)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--triples", type=int, default=2000)
    parser.add_argument("--iterations", type=int, default=10, help="MAX_ITERATIONS")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    screen = synthetic_screen(genes=args.genes, samples=args.samples, triples=args.triples,
                              seed=args.seed, MAX_ITERATIONS=args.iterations, verbose=True)
    print(f"Screen: {len(screen['unique_genes'])} genes, {len(screen['unique_guides'])} guides, "
          f"{len(screen['sample_names'])} samples, {len(screen['hash_td'])} observations.")
    sys.stdout.flush()

    started = time.perf_counter()
    result = Velkora.start_inference(**screen)
    elapsed = time.perf_counter() - started

    history = result[0]
    print("MAE history:")
    for k, value in enumerate(history):
        label = "start" if k == 0 else f"pass {k}"
        print(f"  {label:>8}: {value:.6g}")
    print(f"Fit took {elapsed:.3f} s ({len(history) - 1} passes).")


if __name__ == "__main__":
    main()
