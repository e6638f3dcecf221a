"""The synthetic screen of velkora_screens as tables, for the companion
package velkora_fit: the observations, the guide map and the planted
values. Separate from the package's __init__ so that importing the 54-
argument generator stays as light as it is. Cost: linear in the number of
data keys (triples x samples), plus building the DataFrames.
"""

from . import SplitMix64


def synthetic_table(genes=200, samples=5, triples=2000, seed=1):
    """The screen of synthetic_screen(genes, samples, triples, seed) as
    tables, with its planted values: a dict with
    - "observations": a pandas DataFrame with columns guide1, guide2,
      guide3, sample, value, one row per data key in the order of hash_td
      (triple by triple, each in every sample);
    - "guide_map": a DataFrame with columns guide, gene, every guide in
      order;
    - "x" (Series by guide), "y" (DataFrame gene x sample), "r" (Series on a
      guide1, guide2, guide3 MultiIndex, one entry per set of three guides,
      named by its first triple) and "s" (DataFrame on a gene1, gene2, gene3
      MultiIndex, one row per set of three genes named by its first triple,
      by sample): the planted values.
    It replays the recipe's draws in the same order, so every value equals
    the one synthetic_screen plants and observes."""
    import pandas as pd

    G, S, T = genes, samples, triples
    n_guides = 3 * G
    if G == 0 or S == 0 or G > 99999 or T > n_guides ** 3:
        raise ValueError("synthetic screen: impossible spec")
    rng = SplitMix64(seed)
    gene = [f"G{i:05d}" for i in range(G)]
    guide = [f"g{u:06d}" for u in range(n_guides)]
    sample = [f"S{k:03d}" for k in range(S)]

    triple, seen = [], set()
    while len(triple) < T:
        u, v, w = rng.below(n_guides), rng.below(n_guides), rng.below(n_guides)
        if (u, v, w) not in seen:
            seen.add((u, v, w))
            triple.append((u, v, w))
    # The same sets in first-seen order, with the draws of the shuffles
    # that name their keys in synthetic_screen.
    r_first, q_first, r_of, q_of = {}, {}, [], []
    for t, (u, v, w) in enumerate(triple):
        for first, of, key in ((r_first, r_of, tuple(sorted((u, v, w)))),
                               (q_first, q_of, tuple(sorted((u // 3, v // 3, w // 3))))):
            if key not in first:
                first[key] = t
                rng.below(3)
                rng.below(2)
            of.append(key)
    r_ids = {key: i for i, key in enumerate(r_first)}
    q_ids = {key: i for i, key in enumerate(q_first)}
    R, Q = len(r_ids), len(q_ids)

    x = [1.0 + 0.1 * rng.normal() for _ in range(n_guides)]
    y = [0.5 * rng.normal() for _ in range(G * S)]
    r = [0.2 * rng.normal() for _ in range(R)]
    s = [0.2 * rng.normal() for _ in range(Q * S)]
    rows = []
    for t, (u, v, w) in enumerate(triple):
        rt, qt = r_ids[r_of[t]], q_ids[q_of[t]]
        for k in range(S):
            fit = ((x[u] * y[(u // 3) * S + k] + x[v] * y[(v // 3) * S + k])
                   + x[w] * y[(w // 3) * S + k]) + r[rt] * s[qt * S + k]
            rows.append((guide[u], guide[v], guide[w], sample[k], fit + 0.1 * rng.normal()))

    first_r = [triple[t] for t in r_first.values()]
    first_q = [triple[t] for t in q_first.values()]
    r_index = pd.MultiIndex.from_tuples([tuple(guide[n] for n in f) for f in first_r],
                                        names=["guide1", "guide2", "guide3"])
    s_index = pd.MultiIndex.from_tuples([tuple(gene[n // 3] for n in f) for f in first_q],
                                        names=["gene1", "gene2", "gene3"])
    samples_index = pd.Index(sample, name="sample")
    return {
        "observations": pd.DataFrame(rows, columns=["guide1", "guide2", "guide3", "sample", "value"]),
        "guide_map": pd.DataFrame({"guide": guide, "gene": [gene[u // 3] for u in range(n_guides)]}),
        "x": pd.Series(x, index=pd.Index(guide, name="guide"), name="x"),
        "y": pd.DataFrame([y[i * S:(i + 1) * S] for i in range(G)],
                          index=pd.Index(gene, name="gene"), columns=samples_index),
        "r": pd.Series(r, index=r_index, name="r"),
        "s": pd.DataFrame([s[q * S:(q + 1) * S] for q in range(Q)], index=s_index,
                          columns=samples_index),
    }
