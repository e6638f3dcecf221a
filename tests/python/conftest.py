"""Shared builders for the module tests: the 54 parameter names, a screen
without any key (its arrays come back as they went in), and a small valid
screen with real data keys."""

import math
import os
import subprocess
import sys
from pathlib import Path

import pytest

import Velkora
from velkora_screens import PARAMETERS

ROOT = Path(__file__).resolve().parents[2]

# Set by the sanitizer stage, whose runtime reserves a vast address space,
# takes over operator new and grows every stack frame: the few tests that
# depend on those three skip themselves there.
UNDER_SANITIZER = os.environ.get("VELKORA_SANITIZED") == "1"

FLAGS = PARAMETERS[0:3]
PRIORS = PARAMETERS[13:29]
NUMBERS = ["MAE_THRESHOLD"] + PRIORS
TEXT_LISTS = ["ncgenes", "ncguides", "sample_names", "unique_guides", "unique_genes"]
NUMBER_LISTS = ["MAE", "all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr",
                "all_s", "all_ss", "all_tau", "all_alpha", "all_beta", "all_D"]
COUNTS = ["all_x_nrow", "all_y_nrow", "all_y_ncol", "all_r_nrow",
          "all_s_nrow", "all_s_ncol", "all_tau_nrow", "all_tau_ncol"]
INDEX_MAPS = ["hash_x", "hash_r"]
CELL_MAPS = ["hash_y", "hash_s", "hash_td"]
MAPS = ["guide_to_gene_map", "gene_to_guide_map"] + INDEX_MAPS + CELL_MAPS

# The order of the twelve result lists.
RESULTS = ["MAE", "all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr",
           "all_s", "all_ss", "all_tau", "all_alpha", "all_beta"]


def empty_screen(**overrides):
    """A screen with no keys at all: every step has nothing to update, so each
    array comes back as it went in and every pass appends NaN to MAE. The
    arrays have a few cells each so that their order can be checked."""
    s = dict(
        verbose=False, debug=False, force=False, MAX_ITERATIONS=0, MAE_THRESHOLD=0.0,
        ncgenes=[], ncguides=[], sample_names=[], MAE=[1.0],
        unique_guides=[], unique_genes=[], guide_to_gene_map={}, gene_to_guide_map={},
    )
    for name in PRIORS:
        s[name] = 0.0 if name.startswith("prio_mu") else 1.0
    s.update(
        hash_x={}, all_x=[1.0, 2.0], all_xx=[3.0, 4.0], all_x_nrow=2,
        hash_y={}, all_y=[0.0, 0.1, 0.2, 1.0, 1.1, 1.2], all_yy=[5.0] * 6,
        all_y_nrow=2, all_y_ncol=3,
        hash_r={}, all_r=[7.0], all_rr=[8.0], all_r_nrow=1,
        hash_s={}, all_s=[9.0, 10.0], all_ss=[11.0, 12.0], all_s_nrow=1, all_s_ncol=2,
        hash_td={}, all_tau=[13.0], all_tau_nrow=1, all_tau_ncol=1,
        all_alpha=[14.0], all_beta=[15.0], all_D=[16.0],
    )
    s.update(overrides)
    return ordered(s)


def small_screen(**overrides):
    """A small consistent screen: genes A (guides a1, a2), B (b1) and C (c1),
    samples S1 and S2, and the data keys of the guide triples a1_b1_c1 and
    a2_b1_c1 in both samples, observed from known parameters."""
    genes = {"A": ["a1", "a2"], "B": ["b1"], "C": ["c1"]}
    samples = ["S1", "S2"]
    guide_to_gene = {g: gene for gene, guides in genes.items() for g in guides}
    guides = list(guide_to_gene)
    gene_names = list(genes)
    triples = [("a1", "b1", "c1"), ("a2", "b1", "c1")]

    hash_x = {g: i for i, g in enumerate(guides)}
    hash_y = {f"{gene}_{s}": (gi, si) for gi, gene in enumerate(gene_names)
              for si, s in enumerate(samples)}
    hash_r = {"_".join(t): i for i, t in enumerate(triples)}
    hash_s = {f"A_B_C_{s}": (0, si) for si, s in enumerate(samples)}
    hash_td = {f"{'_'.join(t)}_{s}": (ti, si) for ti, t in enumerate(triples)
               for si, s in enumerate(samples)}

    true_x = [1.0, 0.8, 1.2, 0.9]
    true_y = [[0.5, 0.4], [-0.3, -0.2], [0.1, 0.2]]
    true_r = [0.3, -0.1]
    true_s = [[0.2, 0.25]]
    all_D = []
    for ti, t in enumerate(triples):
        for si in range(len(samples)):
            d = true_r[ti] * true_s[0][si]
            for g in t:
                d += true_x[hash_x[g]] * true_y[gene_names.index(guide_to_gene[g])][si]
            all_D.append(d + 0.01 * (ti - si))

    s = dict(
        verbose=False, debug=False, force=False, MAX_ITERATIONS=5, MAE_THRESHOLD=1e-9,
        ncgenes=["N1"], ncguides=["n1"], sample_names=list(samples), MAE=[1.0e6],
        unique_guides=list(guides), unique_genes=list(gene_names),
        guide_to_gene_map=dict(guide_to_gene), gene_to_guide_map={k: list(v) for k, v in genes.items()},
    )
    for name in PRIORS:
        s[name] = 0.0 if name.startswith("prio_mu") else 1.0
    s.update(
        hash_x=hash_x, all_x=[1.0] * 4, all_xx=[1.0] * 4, all_x_nrow=4,
        hash_y=hash_y, all_y=[0.1] * 6, all_yy=[0.1] * 6, all_y_nrow=3, all_y_ncol=2,
        hash_r=hash_r, all_r=[0.1, 0.1], all_rr=[0.1, 0.1], all_r_nrow=2,
        hash_s=hash_s, all_s=[0.1, 0.1], all_ss=[0.1, 0.1], all_s_nrow=1, all_s_ncol=2,
        hash_td=hash_td, all_tau=[1.0] * 4, all_tau_nrow=2, all_tau_ncol=2,
        all_alpha=[1.0] * 4, all_beta=[1.0] * 4, all_D=all_D,
    )
    s.update(overrides)
    return ordered(s)


def ordered(screen):
    """The screen's arguments in parameter order."""
    assert set(screen) == set(PARAMETERS), set(screen) ^ set(PARAMETERS)
    return {name: screen[name] for name in PARAMETERS}


def run(screen):
    """Calls start_inference with every argument by keyword."""
    return Velkora.start_inference(**screen)


def run_positional(screen):
    return Velkora.start_inference(*[screen[name] for name in PARAMETERS])


def fault_of(call, *args, **kwargs):
    """Runs the call, expects FaultException, returns the caught instance."""
    with pytest.raises(BaseException) as info:
        call(*args, **kwargs)
    exc = info.value
    assert type(exc).__name__ == "FaultException", repr(exc)
    return exc


def same_floats(a, b):
    """Bitwise equality of two lists of floats (NaN equal to NaN)."""
    return len(a) == len(b) and all(
        (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))
        for x, y in zip(a, b))


def strict_type_check(directory, source, keyword, wrong):
    """Runs mypy --strict on `source` with {keyword} spelt right (good.py) and
    as `wrong` (bad.py); asserts that only bad.py has errors, one of them the
    unexpected keyword `wrong`."""
    pytest.importorskip("mypy")
    (directory / "good.py").write_text(source.replace("{keyword}", keyword))
    (directory / "bad.py").write_text(source.replace("{keyword}", wrong))
    env = {k: v for k, v in os.environ.items() if k != "MYPYPATH"}
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--no-error-summary",
         "good.py", "bad.py"],
        cwd=directory, env=env, capture_output=True, text=True, timeout=300)
    errors = [line for line in checked.stdout.splitlines() if ": error: " in line]
    assert errors and all(line.startswith("bad.py:") for line in errors), checked.stdout
    assert any(f'Unexpected keyword argument "{wrong}"' in line for line in errors), checked.stdout


@pytest.fixture
def screen():
    return small_screen()
