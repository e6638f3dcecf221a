"""The synthetic screen of velkora_screens as tables, for the companion
package velkora_fit: the observations, the guide map and the planted
values, from the draws of the same recipe as the 54-argument generator.
Cost: linear in the number of data keys (triples x samples), plus building
the DataFrames.
"""

from . import Recipe


def synthetic_table(genes=200, samples=5, triples=2000, seed=1, repeat_share=0.0, control_genes=0):
    """The screen of synthetic_screen(genes, samples, triples, seed,
    repeat_share, control_genes) as tables, with its planted values: a dict
    with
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
    It takes the draws of synthetic_screen's own recipe, so every value
    equals the one synthetic_screen plants and observes."""
    import pandas as pd

    recipe = Recipe(genes, samples, triples, seed, repeat_share, control_genes)
    G, S = genes, samples
    gene, guide, sample, triple = recipe.gene, recipe.guide, recipe.sample, recipe.triple
    values = iter(recipe.all_D)
    rows = [(guide[u], guide[v], guide[w], sample[k], next(values))
            for (u, v, w) in triple for k in range(S)]
    r_index = pd.MultiIndex.from_tuples([tuple(guide[n] for n in triple[t]) for t in recipe.first_r],
                                        names=["guide1", "guide2", "guide3"])
    s_index = pd.MultiIndex.from_tuples([tuple(gene[n // 3] for n in triple[t]) for t in recipe.first_q],
                                        names=["gene1", "gene2", "gene3"])
    samples_index = pd.Index(sample, name="sample")
    y, s = recipe.y, recipe.s
    return {
        "observations": pd.DataFrame(rows, columns=["guide1", "guide2", "guide3", "sample", "value"]),
        "guide_map": pd.DataFrame({"guide": guide, "gene": [gene[u // 3] for u in range(3 * G)]}),
        "x": pd.Series(recipe.x, index=pd.Index(guide, name="guide"), name="x"),
        "y": pd.DataFrame([y[i * S:(i + 1) * S] for i in range(G)],
                          index=pd.Index(gene, name="gene"), columns=samples_index),
        "r": pd.Series(recipe.r, index=r_index, name="r"),
        "s": pd.DataFrame([s[q * S:(q + 1) * S] for q in range(len(recipe.first_q))], index=s_index,
                          columns=samples_index),
    }
