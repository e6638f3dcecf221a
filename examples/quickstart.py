"""Quick start: fit a synthetic triple-guide knockout screen and show the
error history and where the time of the call goes.

Run it with ./scripts/demo.sh (which builds and installs the module first),
or directly once Velkora is installed:

    python examples/quickstart.py --observations 1000000
"""

import argparse
import random
import sys
import time

import Velkora
from velkora_screens import synthetic_screen


def demo_screen(observations=100_000, genes=200, samples=5, iterations=14, seed=1):
    """The 54 arguments of start_inference for a synthetic screen of about
    `observations` observations, with starting values and priors under which
    every pass of the fit moves the parameters and the error."""
    triples = max(1, observations // samples)
    screen = synthetic_screen(genes=genes, samples=samples, triples=triples, seed=seed,
                              verbose=True, MAX_ITERATIONS=iterations,
                              # Run every pass: keep going when the error rises
                              # for a pass, stop early only if it stops changing.
                              force=True, MAE_THRESHOLD=0.0)

    # Each update divides a prior term plus a sum over the key's records by a
    # prior precision plus another such sum. Strong priors on x and on the
    # companions xx, yy, rr and ss keep those divisors away from zero; the
    # sums grow with the screen, so the precision grows with it too.
    precision = max(1000.0, observations / 100)
    screen["prio_mu_x"], screen["prio_tau_x"] = 1.0, precision
    for companion in ("xx", "yy", "rr", "ss"):
        screen[f"prio_mu_{companion}"] = 1.0
        screen[f"prio_tau_{companion}"] = precision

    # Small random starts for y, r and s: started at zero, every update
    # would have nothing to work from and the fit would stay at zero.
    rng = random.Random(seed)
    for name in ("all_y", "all_r", "all_s"):
        screen[name] = [rng.gauss(0.0, 0.1) for _ in screen[name]]
    return screen


class PhaseClock:
    """Stands in for sys.stdout during the call: notes when the module writes
    its first line (the index building starts) and its first
    "Updating x values" line (the first pass starts). The progress lines are
    kept back, except the message that ends a run early."""

    def __init__(self, stream):
        self.stream = stream
        self.first_line = None
        self.first_pass = None

    def write(self, text):
        now = time.perf_counter()
        if self.first_line is None:
            self.first_line = now
        if self.first_pass is None and text.startswith("Updating x values"):
            self.first_pass = now
        if text.startswith("Breaking CAVI"):
            self.stream.write(text)
        return len(text)

    def flush(self):
        self.stream.flush()


def timed_fit(screen):
    """Runs start_inference on a screen with verbose=True. Returns the twelve
    result lists and the phase times in seconds."""
    clock = PhaseClock(sys.stdout)
    sys.stdout = clock
    try:
        started = time.perf_counter()
        result = Velkora.start_inference(**screen)
        ended = time.perf_counter()
    finally:
        sys.stdout = clock.stream
    times = {
        "argument conversion": clock.first_line - started,
        "index building": clock.first_pass - clock.first_line,
        "passes": ended - clock.first_pass,
        "whole call": ended - started,
    }
    return result, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--observations", type=int, default=100_000)
    parser.add_argument("--genes", type=int, default=200)
    parser.add_argument("--samples", type=int, default=5)
    parser.add_argument("--iterations", type=int, default=14,
                        help="MAX_ITERATIONS: the fit runs at most MAX_ITERATIONS + 1 passes")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    screen = demo_screen(args.observations, args.genes, args.samples, args.iterations, args.seed)
    print(f"Screen: {len(screen['unique_genes'])} genes, {len(screen['unique_guides'])} guides, "
          f"{len(screen['sample_names'])} samples, {len(screen['hash_td'])} observations.")
    sys.stdout.flush()

    result, times = timed_fit(screen)
    history = result[0]  # the MAE list passed in, then one value per pass
    passes = len(history) - len(screen["MAE"])

    print("Error (MAE): the mean absolute difference between the observed values "
          "and the model's fitted values, over all observations.")
    for k, value in enumerate(history[len(screen["MAE"]):], start=1):
        print(f"  pass {k:>3}: {value:.6f}")
    print("Time:")
    for phase, seconds in times.items():
        label = f"{passes} passes" if phase == "passes" else phase
        print(f"  {label:<20} {seconds:8.3f} s")


if __name__ == "__main__":
    main()
