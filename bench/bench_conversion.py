"""Conversion benchmark: the cost of matching and converting the arguments of
one start_inference call with a 1M-entry hash_td and four 1M-value lists.

The last array (all_D) is one value short, so the call ends with a shape
error right after conversion and the model state's construction: the time
is the argument stage (plus moving the values into the model state and
releasing them). Run: .venv/bin/python bench/bench_conversion.py [entries]
"""

import sys
import time

import Velkora
from velkora_screens import PARAMETERS


def big_screen(n):
    rows = 1000
    cols = (n + rows - 1) // rows
    n = rows * cols
    hash_td = {f"G{i // 1000:04d}g0_G{i % 997:04d}g1_G{i % 991:04d}g2_S{i % 1000:04d}": (i // cols, i % cols)
               for i in range(n)}
    values = [float(i) * 0.5 for i in range(n)]
    s = {name: None for name in PARAMETERS}
    s.update(verbose=False, debug=False, force=False, MAX_ITERATIONS=0, MAE_THRESHOLD=0.0,
             ncgenes=[], ncguides=[], sample_names=[], MAE=[1.0], unique_guides=[], unique_genes=[],
             guide_to_gene_map={}, gene_to_guide_map={})
    for name in PARAMETERS[13:29]:
        s[name] = 1.0
    s.update(hash_x={}, all_x=[], all_xx=[], all_x_nrow=0, hash_y={}, all_y=[], all_yy=[],
             all_y_nrow=0, all_y_ncol=0, hash_r={}, all_r=[], all_rr=[], all_r_nrow=0,
             hash_s={}, all_s=[], all_ss=[], all_s_nrow=0, all_s_ncol=0,
             hash_td=hash_td, all_tau=list(values), all_tau_nrow=rows, all_tau_ncol=cols,
             all_alpha=list(values), all_beta=list(values), all_D=values[:-1])
    return s


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    s = big_screen(n)
    times = []
    for _ in range(5):
        start = time.perf_counter()
        try:
            Velkora.start_inference(**s)
        except BaseException as exc:  # noqa: BLE001 - the shape error is expected
            assert "shape error" in str(exc), exc
        times.append(time.perf_counter() - start)
    print(f"conversion of {len(s['hash_td'])} hash_td entries and 4 lists of that length: "
          f"best {min(times) * 1000:.1f} ms, median {sorted(times)[2] * 1000:.1f} ms")


if __name__ == "__main__":
    main()
