"""Small tables for the companion package's tests: a six-guide screen of
two genes in two samples, built from known parameters."""

import itertools

import pandas as pd

SIX_GUIDES = {"a1": "A", "a2": "A", "a3": "A", "b1": "B", "b2": "B", "b3": "B"}


def six_guide_table(rename=None, samples=("S1", "S2")):
    """Observations of every third guide triple of the six guides (in a
    fixed order) in each sample, and the guide map, with names passed
    through `rename` (a dict; names it lacks stay as they are)."""
    rename = rename or {}
    guides = list(SIX_GUIDES)
    triples = list(itertools.product(guides, repeat=3))[::7]
    rows = []
    for t, (g1, g2, g3) in enumerate(triples):
        for k, sample in enumerate(samples):
            value = 0.3 * (guides.index(g1) - 2.5) + 0.1 * guides.index(g2) - 0.2 * k + 0.01 * (t % 5)
            rows.append((g1, g2, g3, sample, value))
    observations = pd.DataFrame(rows, columns=["guide1", "guide2", "guide3", "sample", "value"])
    for column in ("guide1", "guide2", "guide3", "sample"):
        observations[column] = [rename.get(n, n) for n in observations[column]]
    guide_map = pd.DataFrame({"guide": [rename.get(g, g) for g in SIX_GUIDES],
                              "gene": [rename.get(g, g) for g in SIX_GUIDES.values()]})
    return observations, guide_map
