"""Screen: a triple-guide screen read from a table of observations and a
guide-to-gene map, checked up front, and turned into the 54 arguments of
Velkora.start_inference.

Names are free: every guide, gene and sample gets an internal name of fixed
width with a letter of its own kind and as many digits as its largest
number needs (600 guides are "A000" to "A599", 200 genes "B000" to "B199",
5 samples "C0" to "C4").
No internal name contains "_", and none can occur inside another key part,
of its kind or another, so the engine's substring matching of guides
against data keys finds exactly the guide it is given. The user's names
never reach the engine; results come back under them.

Order: guides are numbered in the order of the guide map (only the guides
the observations use), genes in the order they first appear among those
guides, samples and guide triples in the order they first appear in the
observations. Every map lists its keys in the order of these numbers: the
data keys in the table's row order, y and s cells row by row. So the fit
depends on the tables' structure alone, never on how a name is spelt.

Cost: linear in the number of rows (pandas factorize, numpy gathers, one
split of each map's decoded key texts, and the filling of the maps): per
million rows about 0.35 s for the screen and 1.1 s for its arguments, most
of that the making of the Python objects of the two largest maps.
"""

from __future__ import annotations

import gc
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from contextlib import contextmanager
from itertools import compress, product, repeat
from typing import Any

import numpy as np
import pandas as pd

from . import checks
from .checks import Source, TableError
from .settings import Priors, Starts

GUIDE_LETTER, GENE_LETTER, SAMPLE_LETTER = b"A", b"B", b"C"
SEPARATOR = ord("_")
MAX_ITERATIONS = 2**32  # the engine runs at most MAX_ITERATIONS + 1 passes, a 32-bit count


@contextmanager
def _collector_paused() -> Iterator[None]:
    """Pauses Python's cyclic garbage collector while the millions of keys,
    tuples and floats of a screen are made: they form no cycles, and the
    collections their numbers would set off cost about a fifth of the
    build. On resuming, everything made meanwhile is moved to the oldest
    generation (gc.freeze, then gc.unfreeze: two list splices), so that the
    next young collection does not walk the new objects one by one: it
    would come at once, since their number is far past its threshold. They
    stay collectable, by full collections. When objects are frozen already
    the move is left out, since unfreezing would release them too."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            if gc.get_freeze_count() == 0:
                gc.freeze()
                gc.unfreeze()
            gc.enable()


def run_settings(max_iterations: int, mae_threshold: float, force: bool) -> tuple[int, float]:
    """The engine's MAX_ITERATIONS and MAE_THRESHOLD for a fit of at most
    `max_iterations` passes; ValueError names the option that is wrong."""
    if isinstance(max_iterations, bool) or not isinstance(max_iterations, (int, np.integer)) \
            or not 1 <= max_iterations <= MAX_ITERATIONS:
        raise ValueError(f"max_iterations must be a whole number from 1 to {MAX_ITERATIONS}, "
                         f"not {max_iterations!r}")
    if isinstance(mae_threshold, bool) or not isinstance(mae_threshold, (int, float, np.floating)) \
            or np.isnan(mae_threshold):
        raise ValueError(f"mae_threshold must be a number, not {mae_threshold!r}")
    if not isinstance(force, bool):
        raise ValueError(f"force must be True or False, not {force!r}")
    return int(max_iterations) - 1, float(mae_threshold)


def _name_bytes(letter: bytes, count: int) -> np.ndarray:
    """The internal names of one kind as a (count, width) array of bytes:
    the letter, then the number in as many decimal digits as the largest
    number needs, all of one width."""
    digits = len(str(max(count - 1, 0)))
    numbers = np.arange(count, dtype=np.int64)[:, None]
    powers = 10 ** np.arange(digits - 1, -1, -1, dtype=np.int64)
    names = np.empty((count, digits + 1), dtype=np.uint8)
    names[:, 0] = letter[0]
    names[:, 1:] = (numbers // powers) % 10 + ord("0")
    return names


def _texts(parts: Sequence[tuple[np.ndarray, np.ndarray]]) -> list[str]:
    """For each row i, the names `names[numbers[i]]` of every part (names:
    a (count, width) array of bytes; numbers: one per row), joined by "_".
    Each part's names get the byte that follows them ("_", or a line break
    after the last part) and are gathered as single fixed-width items into
    their columns of one byte array; it is decoded once and split at the
    line breaks: one pass in C for all the texts."""
    rows = len(parts[0][1])
    width = sum(names.shape[1] + 1 for names, _ in parts)
    joined = np.empty((rows, width), dtype=np.uint8)
    at = 0
    for k, (names, numbers) in enumerate(parts):
        w = names.shape[1] + 1
        ended = np.empty((names.shape[0], w), dtype=np.uint8)
        ended[:, :-1] = names
        ended[:, -1] = ord("\n") if k == len(parts) - 1 else SEPARATOR
        joined[:, at:at + w].view(f"V{w}")[:, 0] = ended.view(f"V{w}")[:, 0][numbers]
        at += w
    texts = str(joined.data, "ascii").split("\n")
    texts.pop()
    return texts


def _map(keys: list[str], values: Iterable[Any]) -> dict[str, Any]:
    """dict(zip(keys, values)), filled faster. A dict whose keys are all str
    keeps no hashes in its entries, so every collision while it fills reads
    the hash out of a key object elsewhere in memory; a dict that has held
    another key keeps each hash beside its key, which makes a million
    entries about a third quicker to insert. The placeholder that makes it
    so is removed before return: the keys, their order and the values are
    those of dict(zip(keys, values))."""
    out: dict[Any, Any] = {None: None}
    out.update(zip(keys, values))
    del out[None]
    return out


def _cell_tuples(cells: np.ndarray, columns: int) -> Iterable[tuple[int, int]]:
    """(row, column) of every cell (row * columns + column, increasing), as
    tuples. When at least half the cells of the rows are used,
    itertools.product makes the tuples of all of them and compress keeps
    the used ones: they share one int per row and per column, and a
    dropped tuple is reused for the next; otherwise each cell's row and
    column come from numpy as new ints."""
    rows = int(cells[-1]) // columns + 1 if len(cells) else 0
    if rows * columns <= 2 * len(cells):
        used = np.zeros(rows * columns, dtype=bool)
        used[cells] = True
        return compress(product(range(rows), range(columns)), used.tolist())
    row, column = np.divmod(cells, columns)
    return zip(row.tolist(), column.tolist())


def _distinct(cells: np.ndarray, bound: int) -> np.ndarray:
    """The distinct values of `cells` (each below `bound`), in increasing order."""
    seen = np.zeros(bound, dtype=bool)
    seen[cells.ravel()] = True
    return np.flatnonzero(seen)


def _codes(names: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Codes in order of first appearance and the distinct names."""
    codes, uniques = pd.factorize(names)
    return codes.astype(np.int64), np.asarray(uniques, dtype=object)


def _combined(columns: Sequence[np.ndarray], bound: int) -> np.ndarray:
    """One code per row for the tuple of the columns' codes (each below
    `bound`), numbered in order of first appearance."""
    if bound ** len(columns) < 2**62:  # one integer per tuple: one factorize
        code = columns[0]
        for column in columns[1:]:
            code = code * bound + column
        return pd.factorize(code)[0].astype(np.int64)
    code = columns[0]
    for column in columns[1:]:
        code = pd.factorize(code * bound + column)[0].astype(np.int64)
    return code


def _sorted_columns(rows: np.ndarray) -> list[np.ndarray]:
    """The three columns of `rows` (n, 3) sorted within each row: the
    smallest, the middle and the largest value, by a network of minima and
    maxima."""
    a, b, c = rows[:, 0], rows[:, 1], rows[:, 2]
    low, high = np.minimum(a, b), np.maximum(a, b)
    return [np.minimum(low, c), np.maximum(low, np.minimum(high, c)), np.maximum(high, c)]


def _repeated_cells(triple: np.ndarray, n_guides: int, r_id: np.ndarray, n_r: int,
                    sample: np.ndarray, n_samples: int) -> tuple[np.ndarray, np.ndarray]:
    """The rows whose guide triple, in its order, and sample another row has
    too, in increasing order, with a code for each that is equal for equal
    cells. Rows of one triple share its set of guides (r_id), so only rows
    whose set and sample repeat are compared in full."""
    pair = r_id * n_samples + sample
    if n_r * n_samples <= 4 * len(pair):  # a count per pair is cheap
        maybe = np.flatnonzero(np.bincount(pair, minlength=n_r * n_samples)[pair] > 1)
    else:
        maybe = np.flatnonzero(pd.Index(pair).duplicated(keep=False))
    cell = _combined([triple[maybe, 0], triple[maybe, 1], triple[maybe, 2]], n_guides) \
        * n_samples + sample[maybe]
    repeated = pd.Index(cell).duplicated(keep=False)
    return maybe[repeated], cell[repeated]


def _first_rows(codes: np.ndarray, count: int) -> np.ndarray:
    """For each code, the first row that has it."""
    first = np.empty(count, dtype=np.int64)
    first[codes[::-1]] = np.arange(len(codes) - 1, -1, -1)
    return first


def _object_column(table: pd.DataFrame, column: str) -> np.ndarray:
    return table[column].to_numpy(dtype=object)


def _guide_map(guide_to_gene: Any, source_name: str, labels: pd.Index | None
               ) -> tuple[np.ndarray, np.ndarray, Source]:
    """The guide map's guide and gene columns and its Source."""
    if isinstance(guide_to_gene, pd.DataFrame):
        if guide_to_gene.shape[1] != 2:
            raise TableError(f"{source_name}: the guide map has {guide_to_gene.shape[1]} columns, "
                             "not two (guide, then gene)", source_name)
        guides = guide_to_gene.iloc[:, 0].to_numpy(dtype=object)
        genes = guide_to_gene.iloc[:, 1].to_numpy(dtype=object)
        rows = np.asarray(guide_to_gene.index, dtype=object) if labels is None else labels
        return guides, genes, Source(source_name, "row", rows)
    if isinstance(guide_to_gene, Mapping):
        guides = np.array(list(guide_to_gene.keys()), dtype=object)
        genes = np.array(list(guide_to_gene.values()), dtype=object)
        return guides, genes, Source(source_name, "guide", guides)
    if isinstance(guide_to_gene, (str, bytes)) or not isinstance(guide_to_gene, Sequence):
        raise TypeError("guide_to_gene must be a DataFrame of two columns, a mapping or a "
                        f"sequence of (guide, gene) pairs, not {type(guide_to_gene).__name__}")
    pairs = list(guide_to_gene)
    bad = [i for i, p in enumerate(pairs)
           if isinstance(p, (str, bytes)) or not isinstance(p, Sequence) or len(p) != 2]
    source = Source(source_name, "row", np.arange(len(pairs), dtype=object))
    if bad:
        raise checks.fail(source, None, f"{len(bad)} entries that are not (guide, gene) pairs",
                          np.asarray(bad))
    guides = np.array([p[0] for p in pairs], dtype=object)
    genes = np.array([p[1] for p in pairs], dtype=object)
    return guides, genes, source


class Screen:
    """A triple-guide knockout screen ready to fit: observations of guide
    triples in samples, each guide's gene, checked and numbered. Build one
    with `Screen.from_table` or `Screen.read_csv`; fit it with
    `velkora_fit.fit`, or get the raw call's arguments with `arguments`.

    `guides`, `genes` and `samples` are the user's names in the order of the
    internal numbering; `observations` is the number of rows."""

    guides: pd.Index
    genes: pd.Index
    samples: pd.Index
    observations: int
    negative_control_genes: tuple[str, ...]
    negative_control_guides: tuple[str, ...]
    # The numbered screen, one entry per row unless said otherwise.
    _row_index: pd.Index
    _columns: tuple[str, ...]   # the three guide columns, the sample, the value
    _triple: np.ndarray         # (rows, 3) guide numbers
    _sample: np.ndarray         # sample numbers
    _values: np.ndarray         # observed values, float64
    _gene_of_guide: np.ndarray  # per guide, its gene's number
    _r_id: np.ndarray           # number of the row's set of three guides
    _r_first: np.ndarray        # per set, its first row
    _s_id: np.ndarray           # number of the row's set of three genes
    _s_first: np.ndarray        # per set, its first row
    _y_cells: np.ndarray        # gene * samples + sample of every y cell used, increasing
    _s_cells: np.ndarray        # set * samples + sample of every s cell used, increasing
    _nc_genes: np.ndarray       # gene numbers of the negative controls in the screen
    _nc_guides: np.ndarray      # guide numbers of the negative controls in the screen

    def __init__(self) -> None:
        raise TypeError("build a Screen with Screen.from_table or Screen.read_csv")

    @classmethod
    def from_table(
        cls,
        observations: pd.DataFrame | Mapping[str, Sequence[Any]],
        guide_to_gene: pd.DataFrame | Mapping[str, str] | Sequence[tuple[str, str]],
        *,
        guides: Sequence[str] = ("guide1", "guide2", "guide3"),
        sample: str = "sample",
        value: str = "value",
        negative_control_genes: Sequence[str] = (),
        negative_control_guides: Sequence[str] = (),
    ) -> Screen:
        """A screen from a table of observations (a DataFrame, or a mapping of
        column name to sequence) with three guide columns, a sample column
        and a value column, and a guide-to-gene map (a DataFrame whose first
        column is the guide and second the gene, a mapping of guide to gene,
        or a sequence of (guide, gene) pairs).

        Names are any non-empty strings. Raises ValueError (TableError),
        naming the column and the first offending rows or names with their
        count, for: a missing column; an empty table; an empty or non-string
        name; a guide absent from the guide map; a guide mapped to two
        genes; a value that is NaN, infinite or not a number; two
        observations of the same guide triple and sample; more than
        2**32 - 2 cells in one of the engine's arrays."""
        with _collector_paused():
            return cls._build(observations, guide_to_gene, tuple(guides), sample, value,
                              tuple(negative_control_genes), tuple(negative_control_guides),
                              None, None)

    @classmethod
    def read_csv(
        cls,
        observations_path: str | os.PathLike[str],
        guide_map_path: str | os.PathLike[str],
        *,
        guides: Sequence[str] = ("guide1", "guide2", "guide3"),
        sample: str = "sample",
        value: str = "value",
        negative_control_genes: Sequence[str] = (),
        negative_control_guides: Sequence[str] = (),
    ) -> Screen:
        """`from_table` on two files: the observations, and the guide map with
        two columns (guide, then gene) under a header row. Each file is read
        as tab-separated when its first line holds a tab, else as
        comma-separated; names are read as text exactly as written. Errors
        name the file and its line numbers."""
        tables = []
        for path in (observations_path, guide_map_path):
            with open(path, encoding="utf-8", newline="") as f:
                header = f.readline()
            separator = "\t" if "\t" in header else ","
            table = pd.read_csv(path, sep=separator, dtype=str, keep_default_na=False,
                                na_filter=False, encoding="utf-8")
            tables.append(table)
        observations, guide_map = tables
        if value in observations.columns:
            text = observations[value]
            numbers = pd.to_numeric(text.str.strip(), errors="coerce")
            observations[value] = numbers.where(text.str.strip() != "", np.nan)
        # Line numbers of the files: the header is line 1.
        lines = [pd.RangeIndex(2, len(t) + 2) for t in tables]
        with _collector_paused():
            return cls._build(observations, guide_map, tuple(guides), sample, value,
                              tuple(negative_control_genes), tuple(negative_control_guides),
                              (str(observations_path), lines[0]), (str(guide_map_path), lines[1]))

    @classmethod
    def _build(cls, observations: Any, guide_to_gene: Any, guide_columns: tuple[str, ...],
               sample: str, value: str, nc_genes: tuple[str, ...], nc_guides: tuple[str, ...],
               observation_file: tuple[str, pd.Index] | None,
               map_file: tuple[str, pd.Index] | None) -> Screen:
        if len(guide_columns) != 3:
            raise ValueError(f"guides must name three columns, not {len(guide_columns)}")
        if isinstance(observations, Mapping) and not isinstance(observations, pd.DataFrame):
            observations = pd.DataFrame({k: list(v) for k, v in observations.items()})
        if not isinstance(observations, pd.DataFrame):
            raise TypeError("observations must be a DataFrame or a mapping of column name to "
                            f"sequence, not {type(observations).__name__}")
        if observation_file is None:
            obs = Source("observations", "row", observations.index)
        else:
            obs = Source(observation_file[0], "line", observation_file[1])
        map_guides, map_genes, gmap = _guide_map(
            guide_to_gene, "guide map" if map_file is None else map_file[0],
            None if map_file is None else map_file[1])

        # Columns and rows.
        checks.require_columns(obs, observations, [*guide_columns, sample, value])
        checks.require_rows(obs, len(observations))
        checks.require_rows(gmap, len(map_guides))

        # Names.
        guide_names = [_object_column(observations, c) for c in guide_columns]
        sample_names = _object_column(observations, sample)
        guide_codes = [checks.coded_names(obs, column, names)
                       for column, names in zip(guide_columns, guide_names)]
        sample_id, sample_uniques = checks.coded_names(obs, sample, sample_names)
        map_columns = (["guide", "gene"] if not isinstance(guide_to_gene, pd.DataFrame)
                       else [str(c) for c in guide_to_gene.columns])
        checks.check_names(gmap, map_columns[0], map_guides)
        checks.check_names(gmap, map_columns[1], map_genes)

        # Guides of the observations in the guide map.
        map_guide_codes, map_guide_uniques = _codes(map_guides)
        map_index = pd.Index(map_guide_uniques)
        positions = []
        for column, names, (codes, uniques) in zip(guide_columns, guide_names, guide_codes):
            found = map_index.get_indexer(uniques)[codes]
            checks.check_absent(obs, column, names, found)
            positions.append(found)

        # Guides mapped to two genes.
        map_gene_codes, map_gene_uniques = _codes(map_genes)
        pairs = pd.factorize(map_guide_codes * len(map_gene_uniques) + map_gene_codes)[0]
        first_pair = _first_rows(pairs, int(pairs.max()) + 1)
        pair_guides = map_guide_codes[first_pair]
        conflicted = np.flatnonzero(np.bincount(pair_guides, minlength=len(map_guide_uniques)) > 1)
        if len(conflicted):
            rows = np.flatnonzero(np.isin(map_guide_codes, conflicted))
            g = conflicted[0]
            genes_of_g = map_gene_uniques[map_gene_codes[map_guide_codes == g]]
            first_two = list(dict.fromkeys(genes_of_g))[:2]
            problem = (f"{len(conflicted)} guide{'' if len(conflicted) == 1 else 's'} mapped to two "
                       f"genes (first '{map_guide_uniques[g]}' to '{first_two[0]}' and '{first_two[1]}')")
            raise checks.fail(gmap, map_columns[0], problem, rows)

        # Values.
        values = checks.check_values(obs, value, observations[value])

        # Numbering: guides in map order (those used), genes by first
        # appearance among them, samples by first appearance.
        used = np.zeros(len(map_guide_uniques), dtype=bool)
        for p in positions:
            used[p] = True
        guide_id = np.cumsum(used) - 1
        kept = np.flatnonzero(used)
        gene_of_map_guide = map_gene_codes[_first_rows(map_guide_codes, len(map_guide_uniques))]
        gene_id, gene_codes = _codes(gene_of_map_guide[kept])
        gene_uniques = map_gene_uniques[gene_codes.astype(np.int64)]
        triple = np.stack([guide_id[p] for p in positions], axis=1)
        n_guides, n_genes, n_samples = len(kept), len(gene_uniques), len(sample_uniques)

        # The multisets of guides (r keys) and of genes (s rows), by first appearance.
        r_id = _combined(_sorted_columns(triple), n_guides)
        genes3 = gene_id[triple]
        s_id = _combined(_sorted_columns(genes3), n_genes)
        n_r, n_s = int(r_id.max()) + 1, int(s_id.max()) + 1

        # Two observations of one guide triple in one sample.
        repeated, cell = _repeated_cells(triple, n_guides, r_id, n_r, sample_id, n_samples)
        if len(repeated):
            first = repeated[0]
            same = repeated[cell == cell[0]]
            listed = ", ".join(f"'{column[first]}'" for column in guide_names)
            problem = (f"{len(repeated)} observations repeat a guide triple and sample "
                       f"(first {listed} in sample '{sample_names[first]}')")
            # The rows of that first triple and sample lead the list.
            raise checks.fail(obs, None, problem, np.concatenate([same, repeated[cell != cell[0]]]))

        n = len(values)
        for what, rows_, columns, shape in (
                ("data", n, 1, f"{n} observations"),
                ("x", n_guides, 1, f"{n_guides} guides"),
                ("y", n_genes, n_samples, f"{n_genes} genes x {n_samples} samples"),
                ("r", n_r, 1, f"{n_r} guide triples"),
                ("s", n_s, n_samples, f"{n_s} gene triples x {n_samples} samples")):
            checks.check_cells(obs, what, rows_, columns, shape)

        # Negative controls: names of the guide map; those the screen uses are kept.
        gene_index = pd.Index(gene_uniques)
        guide_index = pd.Index(map_guide_uniques[kept])
        nc = []
        for option, names_, known_all, used_index in (
                ("negative_control_genes", nc_genes, pd.Index(map_gene_uniques), gene_index),
                ("negative_control_guides", nc_guides, map_index, guide_index)):
            arr = np.array(list(names_), dtype=object)
            src = Source(option, "entry", np.arange(len(arr), dtype=object))
            checks.check_names(src, option, arr)
            absent = np.flatnonzero(known_all.get_indexer(arr) < 0) if len(arr) else np.array([], int)
            if len(absent):
                listed = ", ".join(f"'{arr[i]}'" for i in absent[:checks.SHOWN])
                raise checks.fail(src, None, f"{len(absent)} names absent from the guide map ({listed})",
                                  absent)
            ids = used_index.get_indexer(arr)
            nc.append(ids[ids >= 0])

        screen = object.__new__(cls)
        screen.guides = pd.Index(map_guide_uniques[kept], dtype=object, name="guide")
        screen.genes = pd.Index(gene_uniques, dtype=object, name="gene")
        screen.samples = pd.Index(sample_uniques, dtype=object, name="sample")
        screen.observations = n
        screen.negative_control_genes = tuple(nc_genes)
        screen.negative_control_guides = tuple(nc_guides)
        screen._row_index = observations.index
        screen._columns = (*guide_columns, sample, value)
        screen._triple = triple
        screen._sample = sample_id
        screen._values = values
        screen._gene_of_guide = gene_id
        screen._r_id, screen._r_first = r_id, _first_rows(r_id, n_r)
        screen._s_id, screen._s_first = s_id, _first_rows(s_id, n_s)
        screen._y_cells = _distinct(genes3 * n_samples + sample_id[:, None], n_genes * n_samples)
        screen._s_cells = _distinct(s_id * n_samples + sample_id, n_s * n_samples)
        screen._nc_genes, screen._nc_guides = nc
        return screen

    # Sizes of the engine's arrays.
    @property
    def _shape(self) -> tuple[int, int, int, int]:
        return len(self.guides), len(self.genes), len(self.samples), len(self._r_first)

    def __repr__(self) -> str:
        return (f"<Screen: {self.observations} observations, {len(self.guides)} guides, "
                f"{len(self.genes)} genes, {len(self.samples)} samples>")

    def arguments(
        self,
        *,
        max_iterations: int = 100,
        mae_threshold: float = 1e-6,
        force: bool = False,
        priors: Priors | None = None,
        starts: Starts | None = None,
        seed: int = 0,
        verbose: bool = False,
        debug: bool = False,
    ) -> dict[str, Any]:
        """The 54 arguments of Velkora.start_inference for this screen, in
        parameter order, for `start_inference(**arguments)`. The options
        mean what they mean for `fit`: at most `max_iterations` passes (the
        raw call's MAX_ITERATIONS is one less), and the MAE history starts
        from [inf]. Keys are internal names (see the module's docstring)."""
        max_passes, threshold = run_settings(max_iterations, mae_threshold, force)
        if not isinstance(verbose, bool) or not isinstance(debug, bool):
            raise ValueError("verbose and debug must be True or False")
        priors = Priors() if priors is None else priors
        starts = Starts() if starts is None else starts
        if not isinstance(priors, Priors) or not isinstance(starts, Starts):
            raise TypeError("priors must be a Priors and starts a Starts")
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
            raise ValueError(f"seed must be a non-negative whole number, not {seed!r}")
        with _collector_paused():
            return self._arguments(max_passes, threshold, force, priors, starts, int(seed),
                                   verbose, debug)

    def _arguments(self, max_passes: int, threshold: float, force: bool, priors: Priors,
                   starts: Starts, seed: int, verbose: bool, debug: bool) -> dict[str, Any]:
        n_guides, n_genes, n_samples, n_r = self._shape
        n_s = len(self._s_first)
        n = self.observations
        guide = _name_bytes(GUIDE_LETTER, n_guides)
        gene = _name_bytes(GENE_LETTER, n_genes)
        sample = _name_bytes(SAMPLE_LETTER, n_samples)
        guide_texts = _texts([(guide, np.arange(n_guides))])
        gene_texts = _texts([(gene, np.arange(n_genes))])

        triple = self._triple
        hash_td = _map(_texts([(guide, triple[:, 0]), (guide, triple[:, 1]), (guide, triple[:, 2]),
                               (sample, self._sample)]),
                       zip(range(n), repeat(0)))
        r_triple = triple[self._r_first]
        hash_r = _map(_texts([(guide, r_triple[:, 0]), (guide, r_triple[:, 1]), (guide, r_triple[:, 2])]),
                      range(n_r))
        y_row, y_column = np.divmod(self._y_cells, n_samples)
        hash_y = _map(_texts([(gene, y_row), (sample, y_column)]),
                      _cell_tuples(self._y_cells, n_samples))
        s_genes = self._gene_of_guide[triple[self._s_first]]
        s_row, s_column = np.divmod(self._s_cells, n_samples)
        s_of_cell = s_genes[s_row]
        hash_s = _map(_texts([(gene, s_of_cell[:, 0]), (gene, s_of_cell[:, 1]), (gene, s_of_cell[:, 2]),
                              (sample, s_column)]),
                      _cell_tuples(self._s_cells, n_samples))

        guides_of_gene: dict[str, list[str]] = {g: [] for g in gene_texts}
        for g, gene_of in zip(guide_texts, self._gene_of_guide.tolist()):
            guides_of_gene[gene_texts[gene_of]].append(g)

        y, r, s = starts.draws(seed, n_genes * n_samples, n_r, n_s * n_samples)
        arguments: dict[str, Any] = dict(
            verbose=verbose, debug=debug, force=force,
            MAX_ITERATIONS=max_passes, MAE_THRESHOLD=threshold,
            ncgenes=[gene_texts[i] for i in self._nc_genes.tolist()],
            ncguides=[guide_texts[i] for i in self._nc_guides.tolist()],
            sample_names=_texts([(sample, np.arange(n_samples))]), MAE=[float("inf")],
            unique_guides=guide_texts, unique_genes=gene_texts,
            guide_to_gene_map={g: gene_texts[i] for g, i in zip(guide_texts, self._gene_of_guide.tolist())},
            gene_to_guide_map=guides_of_gene,
        )
        arguments.update(priors.arguments(n))
        arguments.update(
            hash_x=dict(zip(guide_texts, range(n_guides))),
            all_x=[float(starts.x)] * n_guides, all_xx=[float(starts.xx)] * n_guides,
            all_x_nrow=n_guides,
            hash_y=hash_y, all_y=y.tolist(), all_yy=[float(starts.yy)] * (n_genes * n_samples),
            all_y_nrow=n_genes, all_y_ncol=n_samples,
            hash_r=hash_r, all_r=r.tolist(), all_rr=[float(starts.rr)] * n_r, all_r_nrow=n_r,
            hash_s=hash_s, all_s=s.tolist(), all_ss=[float(starts.ss)] * (n_s * n_samples),
            all_s_nrow=n_s, all_s_ncol=n_samples,
            hash_td=hash_td, all_tau=[float(starts.tau)] * n, all_tau_nrow=n, all_tau_ncol=1,
            all_alpha=[float(starts.alpha)] * n, all_beta=[float(starts.beta)] * n,
            all_D=self._values.tolist(),
        )
        return arguments

