"""Synthetic triple-guide knockout screens: the 54 arguments of
Velkora.start_inference for a screen drawn from known parameters, for the
demo, the tests and the benchmarks.

A screen has genes G0..G(n-1), each with its own guides, and samples S0...
Every observation is one guide triple (three guides of three distinct genes)
in one sample; its value is x_g*y_gl + x_h*y_hl + x_f*y_fl + r*s of the true
parameters plus Gaussian noise. Names are zero-padded to one width per kind,
so no guide name is part of another (x keys are matched by substring).
Cost: linear in the number of observations; deterministic for a seed.
"""

import random

PARAMETERS = [
    "verbose", "debug", "force", "MAX_ITERATIONS", "MAE_THRESHOLD",
    "ncgenes", "ncguides", "sample_names", "MAE", "unique_guides", "unique_genes",
    "guide_to_gene_map", "gene_to_guide_map",
    "prio_mu_x", "prio_tau_x", "prio_mu_xx", "prio_tau_xx",
    "prio_mu_y", "prio_tau_y", "prio_mu_yy", "prio_tau_yy",
    "prio_mu_r", "prio_tau_r", "prio_mu_rr", "prio_tau_rr",
    "prio_mu_s", "prio_tau_s", "prio_mu_ss", "prio_tau_ss",
    "hash_x", "all_x", "all_xx", "all_x_nrow",
    "hash_y", "all_y", "all_yy", "all_y_nrow", "all_y_ncol",
    "hash_r", "all_r", "all_rr", "all_r_nrow",
    "hash_s", "all_s", "all_ss", "all_s_nrow", "all_s_ncol",
    "hash_td", "all_tau", "all_tau_nrow", "all_tau_ncol", "all_alpha", "all_beta", "all_D",
]


def _names(prefix, count):
    width = len(str(max(count - 1, 0)))
    return [f"{prefix}{i:0{width}d}" for i in range(count)]


def synthetic_screen(n_genes=20, guides_per_gene=3, n_samples=4, n_triples=200, seed=1,
                     noise=0.05, max_iterations=50, mae_threshold=1e-6, verbose=False,
                     debug=False, force=False):
    """Returns the 54 arguments of start_inference, in parameter order, as a
    dict for keyword calls."""
    if n_genes < 3:
        raise ValueError("a screen needs at least three genes")
    rng = random.Random(seed)
    genes = _names("G", n_genes)
    samples = _names("S", n_samples)
    gene_guides = {g: [f"{g}g{j}" for j in _names("", guides_per_gene)] for g in genes}
    guide_gene = {guide: g for g, guides in gene_guides.items() for guide in guides}
    guides = list(guide_gene)

    # Distinct guide triples, each of three distinct genes.
    possible = n_genes * (n_genes - 1) * (n_genes - 2) * guides_per_gene ** 3
    n_triples = min(n_triples, possible)
    triples, seen = [], set()
    while len(triples) < n_triples:
        three = rng.sample(genes, 3)
        triple = tuple(rng.choice(gene_guides[g]) for g in three)
        if triple not in seen:
            seen.add(triple)
            triples.append(triple)

    # One s row per gene triple, named in the order of its first guide triple;
    # later rearrangements find it through the key finder.
    s_rows, s_names = {}, []
    for triple in triples:
        three = tuple(guide_gene[g] for g in triple)
        key = tuple(sorted(three))
        if key not in s_rows:
            s_rows[key] = len(s_names)
            s_names.append("_".join(three))

    hash_x = {g: i for i, g in enumerate(guides)}
    hash_y = {f"{g}_{s}": (gi, si) for gi, g in enumerate(genes) for si, s in enumerate(samples)}
    hash_r = {"_".join(t): i for i, t in enumerate(triples)}
    hash_s = {f"{name}_{s}": (row, si) for row, name in enumerate(s_names)
              for si, s in enumerate(samples)}
    hash_td = {f"{'_'.join(t)}_{s}": (ti, si) for ti, t in enumerate(triples)
               for si, s in enumerate(samples)}

    true_x = [rng.uniform(0.5, 1.5) for _ in guides]
    true_y = [rng.gauss(0.0, 1.0) for _ in range(n_genes * n_samples)]
    true_r = [rng.gauss(0.0, 0.3) for _ in triples]
    true_s = [rng.gauss(0.0, 0.3) for _ in range(len(s_names) * n_samples)]
    all_D = []
    for t in triples:
        r = true_r[hash_r["_".join(t)]]
        three = tuple(guide_gene[g] for g in t)
        s_row = s_rows[tuple(sorted(three))]
        for si in range(n_samples):
            d = r * true_s[s_row * n_samples + si]
            for g in t:
                d += true_x[hash_x[g]] * true_y[genes.index(guide_gene[g]) * n_samples + si]
            all_D.append(d + rng.gauss(0.0, noise))

    n_x, n_y, n_r, n_s, n_td = len(guides), n_genes * n_samples, len(triples), \
        len(s_names) * n_samples, len(triples) * n_samples
    start_y = [rng.gauss(0.0, 0.1) for _ in range(n_y)]
    screen = dict(
        verbose=verbose, debug=debug, force=force, MAX_ITERATIONS=max_iterations,
        MAE_THRESHOLD=mae_threshold,
        ncgenes=["NC0"], ncguides=["NC0g0"], sample_names=list(samples), MAE=[1.0e6],
        unique_guides=list(guides), unique_genes=list(genes),
        guide_to_gene_map=dict(guide_gene), gene_to_guide_map={g: list(v) for g, v in gene_guides.items()},
        prio_mu_x=1.0, prio_tau_x=1.0, prio_mu_xx=1.0, prio_tau_xx=1.0,
        prio_mu_y=0.0, prio_tau_y=1.0, prio_mu_yy=1.0, prio_tau_yy=1.0,
        prio_mu_r=0.0, prio_tau_r=1.0, prio_mu_rr=1.0, prio_tau_rr=1.0,
        prio_mu_s=0.0, prio_tau_s=1.0, prio_mu_ss=1.0, prio_tau_ss=1.0,
        hash_x=hash_x, all_x=[1.0] * n_x, all_xx=[1.0] * n_x, all_x_nrow=n_x,
        hash_y=hash_y, all_y=start_y, all_yy=[v * v + 1.0 for v in start_y],
        all_y_nrow=n_genes, all_y_ncol=n_samples,
        hash_r=hash_r, all_r=[0.0] * n_r, all_rr=[1.0] * n_r, all_r_nrow=n_r,
        hash_s=hash_s, all_s=[0.0] * n_s, all_ss=[1.0] * n_s, all_s_nrow=len(s_names),
        all_s_ncol=n_samples,
        hash_td=hash_td, all_tau=[1.0] * n_td, all_tau_nrow=n_r, all_tau_ncol=n_samples,
        all_alpha=[1.0] * n_td, all_beta=[1.0] * n_td, all_D=all_D,
    )
    return {name: screen[name] for name in PARAMETERS}
