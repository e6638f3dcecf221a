"""Synthetic triple-guide knockout screens: the 54 arguments of
Velkora.start_inference for a screen planted from known parameters. Used by
the demo, the conversion benchmark and the module tests; installed with the
module, so all of them import it as velkora_screens.

This is the same recipe as synthetic_screen.hpp beside it (which states it in
full), drawn from the same splitmix64 stream, so a spec gives the same
screen, value for value, in both:
- genes "G00000".., each with three guides "g000000".. (guide u belongs to
  gene u // 3), samples "S000"..; fixed widths, so no name is part of another;
- `triples` distinct ordered guide triples, drawn uniformly (repeats
  dropped); one data key per triple and sample, at cell (triple, sample);
- with `repeat_share` p > 0, each draw is with probability p a repeat
  triple: one guide twice and another once, the doubled guide one of the
  control guides (the guides of the first `control_genes` genes, listed in
  ncgenes and ncguides) when there are any;
- one r key per multiset of guides and one gene triple per multiset of genes,
  each named in a shuffled order, with an s key per sample;
- planted x, y, r, s, and D = fitted value + 0.1 * normal noise;
- starting values x = xx = 1, y = 0, yy = 1, r = 0, rr = 1, s = 0, ss = 1,
  tau = alpha = beta = 1; priors mu = 0, tau = 1; MAE = [1e10].
Cost: linear in the number of data keys (triples x samples).
"""

import math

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

_MASK = (1 << 64) - 1


class SplitMix64:
    """The generator of the recipe: splitmix64, with below, unit and normal."""

    def __init__(self, seed):
        self.state = seed & _MASK

    def next(self):
        self.state = (self.state + 0x9E3779B97F4A7C15) & _MASK
        z = self.state
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & _MASK
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & _MASK
        return z ^ (z >> 31)

    def below(self, n):
        return self.next() % n

    def unit(self):
        return (self.next() >> 11) * 2.0 ** -53

    def normal(self):
        u1 = 1.0 - self.unit()
        u2 = self.unit()
        return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


class Recipe:
    """The draws of one screen: names, triples, the r and s keys in map
    order, the planted values and the observed values. Shared by
    synthetic_screen (the 54 arguments) and tables.synthetic_table (the
    same screen as tables), so both come from one stream of draws."""

    def __init__(self, genes, samples, triples, seed, repeat_share, control_genes):
        G, S, T, p = genes, samples, triples, float(repeat_share)
        n_guides = 3 * G
        doubled = 3 * control_genes if control_genes > 0 else n_guides
        if (G == 0 or S == 0 or G > 99999 or T > n_guides ** 3 or not 0 <= p <= 1
                or not 0 <= control_genes <= G or p * T > 1.5 * (n_guides * doubled)):
            raise ValueError("synthetic screen: impossible spec")
        rng = SplitMix64(seed)

        self.gene = gene = [f"G{i:05d}" for i in range(G)]
        self.guide = guide = [f"g{u:06d}" for u in range(n_guides)]
        self.sample = sample = [f"S{k:03d}" for k in range(S)]

        self.triple = triple = []
        seen = set()
        while len(triple) < T:
            if p > 0 and rng.unit() < p:
                odd, twice = rng.below(n_guides), rng.below(doubled)
                t = [twice] * 3
                t[rng.below(3)] = odd
                u, v, w = t
            else:
                u, v, w = rng.below(n_guides), rng.below(n_guides), rng.below(n_guides)
            if (u, v, w) not in seen:
                seen.add((u, v, w))
                triple.append((u, v, w))

        def shuffle3(a):
            for i in (2, 1):
                j = rng.below(i + 1)
                a[i], a[j] = a[j], a[i]

        # One r key per multiset of guides and one gene triple per multiset
        # of genes, in first-seen order; first_r and first_q hold the index
        # of the triple that first has each.
        hash_r, hash_s, r_ids, q_ids = {}, {}, {}, {}
        r_of, q_of, first_r, first_q = [], [], [], []
        for t, (u, v, w) in enumerate(triple):
            key = tuple(sorted((u, v, w)))
            if key not in r_ids:
                r_ids[key] = len(r_ids)
                first_r.append(t)
                names = [u, v, w]
                shuffle3(names)
                hash_r["_".join(guide[n] for n in names)] = r_ids[key]
            r_of.append(r_ids[key])
            genes3 = (u // 3, v // 3, w // 3)
            key = tuple(sorted(genes3))
            if key not in q_ids:
                q = q_ids[key] = len(q_ids)
                first_q.append(t)
                names = list(genes3)
                shuffle3(names)
                stem = "_".join(gene[n] for n in names) + "_"
                for k in range(S):
                    hash_s[stem + sample[k]] = (q, k)
            q_of.append(q_ids[key])
        self.hash_r, self.hash_s = hash_r, hash_s
        self.r_of, self.q_of, self.first_r, self.first_q = r_of, q_of, first_r, first_q
        R, Q = len(r_ids), len(q_ids)

        self.x = x = [1.0 + 0.1 * rng.normal() for _ in range(n_guides)]
        self.y = y = [0.5 * rng.normal() for _ in range(G * S)]
        self.r = r = [0.2 * rng.normal() for _ in range(R)]
        self.s = s = [0.2 * rng.normal() for _ in range(Q * S)]
        self.all_D = all_D = []
        for t, (u, v, w) in enumerate(triple):
            for k in range(S):
                fit = ((x[u] * y[(u // 3) * S + k] + x[v] * y[(v // 3) * S + k])
                       + x[w] * y[(w // 3) * S + k]) + r[r_of[t]] * s[q_of[t] * S + k]
                all_D.append(fit + 0.1 * rng.normal())


def synthetic_screen(genes=200, samples=5, triples=2000, seed=1, repeat_share=0.0,
                     control_genes=0, **settings):
    """The 54 arguments of start_inference, in parameter order, as a dict for a
    keyword call. `repeat_share` and `control_genes` give a screen with
    repeat triples (default none). `settings` overrides any argument (for
    example verbose=True or MAX_ITERATIONS=50)."""
    recipe = Recipe(genes, samples, triples, seed, repeat_share, control_genes)
    G, S, T = genes, samples, triples
    n_guides = 3 * G
    gene, guide, sample = recipe.gene, recipe.guide, recipe.sample
    hash_r, hash_s, all_D = recipe.hash_r, recipe.hash_s, recipe.all_D
    R, Q = len(recipe.first_r), len(recipe.first_q)

    hash_x = {guide[u]: u for u in range(n_guides)}
    hash_y = {f"{gene[i]}_{sample[k]}": (i, k) for i in range(G) for k in range(S)}
    hash_td = {}
    for t, (u, v, w) in enumerate(recipe.triple):
        stem = f"{guide[u]}_{guide[v]}_{guide[w]}_"
        for k in range(S):
            hash_td[stem + sample[k]] = (t, k)

    screen = dict(
        verbose=False, debug=False, force=False, MAX_ITERATIONS=10, MAE_THRESHOLD=1e-6,
        ncgenes=gene[:control_genes], ncguides=guide[:3 * control_genes],
        sample_names=sample, MAE=[1e10],
        unique_guides=guide, unique_genes=gene,
        guide_to_gene_map={guide[u]: gene[u // 3] for u in range(n_guides)},
        gene_to_guide_map={gene[i]: guide[3 * i:3 * i + 3] for i in range(G)},
    )
    for name in PARAMETERS[13:29]:
        screen[name] = 0.0 if name.startswith("prio_mu") else 1.0
    screen.update(
        hash_x=hash_x, all_x=[1.0] * n_guides, all_xx=[1.0] * n_guides, all_x_nrow=n_guides,
        hash_y=hash_y, all_y=[0.0] * (G * S), all_yy=[1.0] * (G * S), all_y_nrow=G, all_y_ncol=S,
        hash_r=hash_r, all_r=[0.0] * R, all_rr=[1.0] * R, all_r_nrow=R,
        hash_s=hash_s, all_s=[0.0] * (Q * S), all_ss=[1.0] * (Q * S), all_s_nrow=Q, all_s_ncol=S,
        hash_td=hash_td, all_tau=[1.0] * (T * S), all_tau_nrow=T, all_tau_ncol=S,
        all_alpha=[1.0] * (T * S), all_beta=[1.0] * (T * S), all_D=all_D,
    )
    unknown = set(settings) - set(PARAMETERS)
    if unknown:
        raise TypeError(f"unknown settings: {sorted(unknown)}")
    screen.update(settings)
    return {name: screen[name] for name in PARAMETERS}
