"""Benchmark of one whole start_inference call, as a user sees it.

Synthetic screens of 200 genes x 3 guides and 5 samples (velkora_screens),
with as many guide triples as give the requested number of data keys
(triples x samples), of two designs (DESIGNS): "plain", triples drawn
uniformly, and "repeats", where one draw in ten is a triple that repeats a
guide, as designs with control guides have; those triples are the ones whose
r and s lists grow faster than the screen. Each design, size and thread
count runs in a fresh child process, since the worker pool reads
VELKORA_NUM_THREADS when it starts.

The call runs verbose with sys.stdout replaced by a writer that stamps every
progress line, which splits the call into phases:
- conversion: call start to "Extracting references for speed up." (argument
  conversion and the model state's construction);
- index build: from there to the first "Updating x values";
- passes: first "Updating x values" to "Iteration 1 complete.", then from
  each "Iteration N complete." to the next; the median pass is reported;
- result lists: the last line to the call's return (the copy of the results,
  the model's destruction and the Python lists). The Python lists are
  estimated apart as array('d').tolist() of the same lengths, the rest being
  copy and destruction;
- whole fit: call start to return, exactly --passes passes (the stopping
  rules are kept from firing: force=True, MAE_THRESHOLD=-1).
Peak memory beyond the inputs: VmHWM reset to the current RSS through
/proc/self/clear_refs after the inputs are built, read again after the call.

Run with the module installed: .venv/bin/python bench/bench_fit.py
[--sizes 100k,1M,5M] [--threads 2,8] [--passes 3] [--skip-5m]
[--design plain,repeats] [--companion-prior MU/TAU] [--runs 1]
With --runs N every child runs N times and each figure is the median of its
N values; the single passes printed are those of the run with the median
whole fit.
"""

import argparse
import array
import contextlib
import datetime
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time

GENES = 200
SAMPLES = 5
# Screen designs: the synthetic_screen arguments beyond the size.
DESIGNS = {
    "plain": {},
    "repeats": {"repeat_share": 0.1},
}
REFERENCE = 1_000_000  # the size the absolute targets are stated for
SCALING_LIMIT = 1.3    # per-data-key figures at a larger size against REFERENCE

# Absolute targets at REFERENCE: (figure, threads) -> at most, in seconds or bytes per key.
# The whole fit's target depends on the number of passes: WHOLE_FIT_TARGETS.
TARGETS = {
    ("index build", 2): 0.6,
    ("pass", 2): 0.13,
    ("pass", 4): 0.08,
    ("peak memory per key", 2): 500.0,
}
WHOLE_FIT_TARGETS = {3: 1.3, 100: 14.0}  # passes -> seconds at 2 threads

# Bytes per data key a child needs (inputs as Python objects plus the call),
# with a margin, until a measured size gives a better figure.
ASSUMED_BYTES_PER_KEY = 1600


def parse_size(text):
    text = text.strip().lower()
    scale = {"k": 1_000, "m": 1_000_000}.get(text[-1:], 1)
    return int(float(text.rstrip("km")) * scale)


def size_label(n):
    if n % 1_000_000 == 0:
        return f"{n // 1_000_000}M"
    if n % 1_000 == 0:
        return f"{n // 1_000}k"
    return str(n)


# ---------------------------------------------------------------- child side

class StampedOutput:
    """Stands in for sys.stdout during the call: keeps each line with the time
    it was written."""

    def __init__(self):
        self.lines = []

    def write(self, text):
        self.lines.append((time.perf_counter(), text))
        return len(text)

    def flush(self):
        pass


def vm_status(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Restarts VmHWM from the current RSS; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def run_child(n, threads, passes, design, companion_prior):
    os.environ["VELKORA_NUM_THREADS"] = str(threads)
    import Velkora
    from velkora_screens import synthetic_screen

    start = time.perf_counter()
    screen = synthetic_screen(genes=GENES, samples=SAMPLES, triples=n // SAMPLES, seed=1,
                              **DESIGNS[design], verbose=True, force=True, MAE_THRESHOLD=-1.0,
                              MAX_ITERATIONS=passes - 1)
    if companion_prior is not None:
        for companion in ("xx", "yy", "rr", "ss"):
            screen[f"prio_mu_{companion}"], screen[f"prio_tau_{companion}"] = companion_prior
    inputs_seconds = time.perf_counter() - start
    keys = len(screen["hash_td"])
    gc.collect()
    peak_reset = reset_peak()
    before = vm_status("VmHWM") if peak_reset else vm_status("VmRSS")

    out = StampedOutput()
    with contextlib.redirect_stdout(out):
        t0 = time.perf_counter()
        result = Velkora.start_inference(**screen)
        t_end = time.perf_counter()
    after = vm_status("VmHWM")

    stamps = out.lines
    first = next(t for t, line in stamps if line == "Extracting references for speed up.\n")
    build_end = next(t for t, line in stamps if line == "Updating x values\n")
    ends = [t for t, line in stamps if line.startswith("Iteration ") and line.endswith(" complete.\n")]
    if len(ends) != passes:
        raise RuntimeError(f"expected {passes} passes, the call made {len(ends)}")
    bounds = [build_end] + ends
    pass_times = [b - a for a, b in zip(bounds, bounds[1:])]

    # The Python side of the result lists, estimated on lists of the same lengths.
    lengths = [len(values) for values in result]
    zeros = [array.array("d", bytes(8 * length)) for length in lengths]
    t_lists = time.perf_counter()
    made = [values.tolist() for values in zeros]
    lists_seconds = time.perf_counter() - t_lists
    del made, zeros

    return {
        "keys": keys,
        "threads": threads,
        "inputs_seconds": inputs_seconds,
        "conversion": first - t0,
        "index build": build_end - first,
        "passes": pass_times,
        "pass": statistics.median(pass_times),
        "result lists": t_end - stamps[-1][0],
        "python lists (est.)": lists_seconds,
        "whole fit": t_end - t0,
        "peak beyond inputs": after - before,
        "peak reset": peak_reset,
        "inputs rss": before,
        "child peak": after,
    }


# --------------------------------------------------------------- parent side

def machine_lines():
    model = "unknown CPU"
    with open("/proc/cpuinfo") as cpuinfo:
        for line in cpuinfo:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    mem = {}
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            name, value = line.split(":", 1)
            mem[name] = int(value.split()[0]) * 1024
    return [
        f"machine: {model}, {os.cpu_count()} logical CPUs ({len(os.sched_getaffinity(0))} usable), "
        f"{mem['MemTotal'] / 2**30:.1f} GiB RAM ({mem['MemAvailable'] / 2**30:.1f} GiB available)",
        f"date: {datetime.datetime.now().strftime('%Y-%m-%d %H:%M')}, load average {load_average()}, "
        f"Python {platform.python_version()}",
    ]


def load_average():
    with open("/proc/loadavg") as loadavg:
        return " ".join(loadavg.read().split()[:3])


def mem_available():
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    return 0


def spawn(n, threads, passes, design, companion_prior):
    prior = "screen" if companion_prior is None else "/".join(map(repr, companion_prior))
    child = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", str(n), str(threads), str(passes), design, prior],
        stdout=subprocess.PIPE, text=True, check=False)
    if child.returncode != 0:
        raise SystemExit(f"child at {size_label(n)}, {design}, {threads} threads failed "
                         f"(exit {child.returncode})")
    return json.loads(child.stdout.strip().splitlines()[-1])


def median_run(runs):
    """One run made of the medians of several runs' figures."""
    if len(runs) == 1:
        return runs[0]
    middle = sorted(runs, key=lambda run: run["whole fit"])[len(runs) // 2]
    out = dict(middle)
    for name, value in middle.items():
        if name not in ("keys", "threads") and type(value) in (int, float):
            out[name] = statistics.median(run[name] for run in runs)
    return out


FIGURES = ["conversion", "index build", "conversion + index build", "pass", "result lists",
           "python lists (est.)", "copy + destruction (est.)", "whole fit", "peak memory per key"]


def figures_of(run):
    """A run's figures per data key: nanoseconds, or bytes for the memory."""
    keys = run["keys"]
    run["conversion + index build"] = run["conversion"] + run["index build"]
    run["copy + destruction (est.)"] = max(0.0, run["result lists"] - run["python lists (est.)"])
    out = {name: run[name] / keys * 1e9 for name in FIGURES[:-1]}
    out["peak memory per key"] = run["peak beyond inputs"] / keys
    return out


def label_of(name, passes):
    if name == "pass":
        return f"pass (median of {passes})"
    if name == "whole fit":
        return f"whole fit ({passes} passes)"
    return name


def report_size(n, design, runs, passes):
    """Prints one size's figures; returns them per data key, by (figure, threads)."""
    first = next(iter(runs.values()))
    keys = first["keys"]
    print(f"\n{size_label(n)} {design}: {keys:,} data keys ({GENES} genes x 3 guides, {SAMPLES} samples, "
          f"{keys // SAMPLES:,} triples); inputs built in {first['inputs_seconds']:.1f} s")
    per_key = {(name, t): value for t, run in runs.items() for name, value in figures_of(run).items()}
    print(f"  {'figure':28}" + "".join(f"{f'{t} threads':>24}" for t in sorted(runs)) + "  target")
    for name in FIGURES:
        cells, checks = [], []
        for t in sorted(runs):
            if name == "peak memory per key":
                value = per_key[(name, t)]
                cells.append(f"{value:.0f} B/key")
            else:
                value = runs[t][name]
                cells.append(f"{value:.3f} s {per_key[(name, t)]:6.0f} ns/key")
            targets = dict(TARGETS)
            if passes in WHOLE_FIT_TARGETS:
                targets[("whole fit", 2)] = WHOLE_FIT_TARGETS[passes]
            limit = targets.get((name, t)) if n == REFERENCE else None
            if limit is not None:
                unit = " B/key" if name == "peak memory per key" else " s"
                ratio = value / limit
                checks.append(f"<= {limit:g}{unit} at {t}: {ratio:.2f}x {'met' if ratio <= 1 else 'NOT MET'}")
        print(f"  {label_of(name, passes):28}" + "".join(f"{c:>24}" for c in cells)
              + ("  " + "; ".join(checks) if checks else ""))
    for t, run in sorted(runs.items()):
        each = ", ".join(f"{p:.3f}" for p in run["passes"])
        note = "" if run["peak reset"] else " (VmHWM not reset: peak over the RSS before the call)"
        print(f"  {t} threads: passes {each} s; RSS with inputs {run['inputs rss'] / 2**20:.0f} MiB, "
              f"peak {run['child peak'] / 2**20:.0f} MiB{note}")
    return per_key


def ratio_lines(title, names, larger, smaller):
    threads = sorted({t for (_, t) in larger} & {t for (_, t) in smaller})
    print(title)
    print(f"  {'figure':28}" + "".join(f"{f'{t} threads':>24}" for t in threads))
    for name in names:
        cells = []
        for t in threads:
            ratio = larger[(name, t)] / smaller[(name, t)] if smaller[(name, t)] else float("nan")
            cells.append(f"{ratio:.2f}x {'met' if ratio <= SCALING_LIMIT else 'NOT MET'}")
        print(f"  {name:28}" + "".join(f"{c:>24}" for c in cells))


def report_scaling(design, per_size):
    """Per-data-key figures of each size above the reference against the
    reference, and the index build against the smallest size."""
    sizes = sorted(per_size)
    for n in sizes:
        if n <= REFERENCE:
            continue
        if REFERENCE in per_size:
            ratio_lines(f"\nscaling, {design}, per data key, {size_label(n)} against {size_label(REFERENCE)} "
                        f"(target: within {SCALING_LIMIT}x)", FIGURES, per_size[n], per_size[REFERENCE])
        if sizes[0] < REFERENCE:
            ratio_lines(f"scaling, {design}, per data key, {size_label(n)} against {size_label(sizes[0])} "
                        f"(target: within {SCALING_LIMIT}x)", ["index build"], per_size[n], per_size[sizes[0]])


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--child":
        n, threads, passes = map(int, sys.argv[2:5])
        prior = None if sys.argv[6] == "screen" else tuple(map(float, sys.argv[6].split("/")))
        print(json.dumps(run_child(n, threads, passes, sys.argv[5], prior)))
        return

    parser = argparse.ArgumentParser(description="Times one whole start_inference call per size and thread count.")
    parser.add_argument("--sizes", default="100k,1M,5M",
                        help="data keys per screen, comma-separated (k and M suffixes); default 100k,1M,5M")
    parser.add_argument("--threads", default="2,8", help="worker threads, comma-separated; default 2,8")
    parser.add_argument("--passes", type=int, default=3, help="passes per fit; default 3")
    parser.add_argument("--skip-5m", action="store_true", help="leave out the 5M screen")
    parser.add_argument("--design", default="plain,repeats",
                        help=f"screen designs, comma-separated, of {', '.join(DESIGNS)}; default plain,repeats")
    parser.add_argument("--runs", type=int, default=1,
                        help="runs per design, size and thread count; figures are medians; default 1")
    parser.add_argument("--companion-prior", metavar="MU/TAU",
                        help="prior mean and precision of xx, yy, rr and ss (for example 1/1000); "
                             "default the screen's own, 0/1")
    args = parser.parse_args()
    sizes = sorted({parse_size(s) for s in args.sizes.split(",") if s.strip()})
    if args.skip_5m:
        sizes = [n for n in sizes if n != 5_000_000]
    threads = sorted({int(t) for t in args.threads.split(",") if t.strip()})
    if args.passes < 1 or args.runs < 1 or not sizes or not threads or min(threads) < 1 or min(sizes) < SAMPLES:
        parser.error("need at least one pass and run, one size of at least 5 data keys and positive thread counts")
    designs = [d.strip() for d in args.design.split(",") if d.strip()]
    if not designs or any(d not in DESIGNS for d in designs):
        parser.error(f"designs are {', '.join(DESIGNS)}")
    companion_prior = None
    if args.companion_prior is not None:
        try:
            companion_prior = tuple(float(v) for v in args.companion_prior.split("/"))
        except ValueError:
            companion_prior = ()
        if len(companion_prior) != 2:
            parser.error("--companion-prior takes MU/TAU, for example 1/1000")

    for line in machine_lines():
        print(line)
    print(f"targets at {size_label(REFERENCE)}: index build <= 0.6 s (2 threads); "
          f"pass <= 0.13 s (2 threads), <= 0.08 s (4 threads); whole fit <= 1.3 s for 3 passes and "
          f"<= 14 s for 100 (2 threads); "
          f"peak memory beyond inputs <= 500 B/key; larger sizes within {SCALING_LIMIT}x per key")
    if args.runs > 1:
        print(f"each figure: the median of {args.runs} runs")
    if companion_prior is not None:
        print(f"companion priors: mu {companion_prior[0]:g}, tau {companion_prior[1]:g} for xx, yy, rr and ss")
    sys.stdout.flush()

    for design in designs:
        per_size = {}
        bytes_per_key = ASSUMED_BYTES_PER_KEY
        for n in sizes:
            need = n * bytes_per_key
            if need > mem_available():
                print(f"\n{size_label(n)} {design}: skipped, needs about {need / 2**30:.1f} GiB and "
                      f"{mem_available() / 2**30:.1f} GiB are available")
                continue
            runs = {t: median_run([spawn(n, t, args.passes, design, companion_prior) for _ in range(args.runs)])
                    for t in threads}
            per_size[n] = report_size(n, design, runs, args.passes)
            # The next size's need, from this one's peak with a margin.
            measured = max(run["child peak"] for run in runs.values()) / n
            if n >= 100_000:
                bytes_per_key = max(measured * 1.2, 200)
            sys.stdout.flush()
        report_scaling(design, per_size)
    print(f"\nload average at the end: {load_average()} (other work on the machine slows the figures)")


if __name__ == "__main__":
    main()
