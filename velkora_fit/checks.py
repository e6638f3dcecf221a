"""Up-front checks of an observation table and a guide map, before any key
is built: each failure is a TableError (a ValueError) that names the table,
the column, the first offending rows or names and how many there are.
Cost: linear in the number of rows, vectorised; the slow paths that list the
offenders run only when a check fails."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

# How many offending rows or names a message lists.
SHOWN = 5

# The engine's maps and arrays hold at most this many entries each.
MAX_CELLS = 2**32 - 2


@dataclass(frozen=True)
class Source:
    """Where a table comes from, as messages name it: `name` is the table
    ("observations", "guide map") or its file, `row` the word for one of its
    rows ("row" for a table, "line" for a file), `labels` the label of each
    row in that sense."""

    name: str
    row: str
    labels: np.ndarray | pd.Index  # read only when a message names rows


class TableError(ValueError):
    """A table that cannot become a screen. The text names the table (or
    its file), the column and the first offending rows or names, with their
    count; `source`, `column` and `rows` hold the same for programs."""

    def __init__(self, message: str, source: str = "", column: str | None = None,
                 rows: Sequence[Any] = ()) -> None:
        super().__init__(message)
        self.source = source
        self.column = column
        self.rows = list(rows)

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (str(self), self.source, self.column, self.rows))


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" + ("" if count == 1 else "s")


def _labels(source: Source, positions: np.ndarray) -> list[Any]:
    """The labels of the first rows at `positions`, as Python objects."""
    return list(np.asarray(source.labels[positions[:SHOWN]], dtype=object))


def _at_rows(source: Source, positions: np.ndarray) -> str:
    shown = [str(label) for label in _labels(source, positions)]
    more = ", ..." if len(positions) > SHOWN else ""
    noun = source.row if len(positions) == 1 else source.row + "s"
    return f"{noun} {', '.join(shown)}{more}"


def fail(source: Source, column: str | None, problem: str, positions: np.ndarray) -> TableError:
    where = source.name if column is None else f"{source.name}: column '{column}'"
    return TableError(f"{where}: {problem}, at {_at_rows(source, positions)}",
                      source.name, column, _labels(source, positions))


def require_columns(source: Source, table: pd.DataFrame, columns: Sequence[str]) -> None:
    missing = [c for c in columns if c not in table.columns]
    if missing:
        present = ", ".join(f"'{c}'" for c in table.columns)
        raise TableError(f"{source.name}: no column '{missing[0]}' "
                         f"({_plural(len(missing), 'missing column')}; the columns are {present})",
                         source.name, missing[0])


def require_rows(source: Source, count: int) -> None:
    if count == 0:
        raise TableError(f"{source.name}: the table has no rows", source.name)


def _no_names(source: Source, column: str, bad: np.ndarray) -> None:
    if len(bad):
        raise fail(source, column, f"{_plural(len(bad), 'empty or non-string name')}", bad)


def check_names(source: Source, column: str, names: np.ndarray) -> None:
    """Every entry is a non-empty str."""
    if pd.api.types.infer_dtype(names, skipna=False) == "string":
        bad = np.flatnonzero(names == "")
    else:
        bad = np.flatnonzero([not isinstance(v, str) or v == "" for v in names])
    _no_names(source, column, bad)


def coded_names(source: Source, column: str, names: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """The codes of a column of names, in order of first appearance, and its
    distinct names, once every entry is found a non-empty str (as
    check_names finds it). The check looks at the distinct values alone:
    an entry is no name when pandas counts it missing (code -1) or when its
    distinct value is no name."""
    try:
        codes, uniques = pd.factorize(names)
    except TypeError:  # an unhashable entry, which is no name either
        check_names(source, column, names)
        raise
    no_name = np.fromiter((not isinstance(u, str) or u == "" for u in uniques),
                          dtype=bool, count=len(uniques))
    codes = codes.astype(np.int64)
    # Code -1 reads the appended True.
    _no_names(source, column, np.flatnonzero(np.append(no_name, True)[codes]))
    return codes, np.asarray(uniques, dtype=object)


def check_values(source: Source, column: str, values: pd.Series) -> np.ndarray:
    """The column as float64; NaN, infinities, booleans and anything that is
    not a real number fail."""
    raw = values.to_numpy()
    if raw.dtype.kind in "iuf":
        numbers = raw.astype(np.float64)
        bad = np.flatnonzero(~np.isfinite(numbers))
    else:
        is_number = np.fromiter(
            (isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
             for v in raw), dtype=bool, count=len(raw))
        numbers = np.full(len(raw), np.nan)
        numbers[is_number] = np.asarray(raw[is_number], dtype=np.float64)
        bad = np.flatnonzero(~np.isfinite(numbers))
    if len(bad):
        verb = "is" if len(bad) == 1 else "are"
        raise fail(source, column,
                   f"{_plural(len(bad), 'value')} that {verb} NaN, infinite or not a number", bad)
    return numbers


def check_absent(source: Source, column: str, names: np.ndarray, known: np.ndarray) -> None:
    """Every name of `names` is in the index `known` (given as positions, -1 absent)."""
    bad = np.flatnonzero(known < 0)
    if len(bad):
        distinct = list(dict.fromkeys(names[bad]))
        listed = ", ".join(f"'{n}'" for n in distinct[:SHOWN]) + (", ..." if len(distinct) > SHOWN else "")
        raise fail(source, column,
                   f"{_plural(len(distinct), 'guide')} absent from the guide map ({listed})", bad)


def check_cells(source: Source, what: str, rows: int, columns: int, shape: str) -> None:
    cells = rows * columns
    if cells > MAX_CELLS:
        raise TableError(f"{source.name}: the screen needs {cells} cells in the {what} array "
                         f"({shape}), more than 2**32 - 2 = {MAX_CELLS}", source.name)
