"""fit_many: independent fits of many screens on an executor: a process
pool by default (each fit holds its interpreter's lock, so processes are the
way to use several cores), or anything with `submit`, such as a
dask.distributed Client. Warnings given in a worker are given again here.
Cost: one fit per screen, plus pickling each screen and result."""

from __future__ import annotations

import os
import warnings
from collections.abc import Iterable
from concurrent.futures import ProcessPoolExecutor
from typing import Any

from .errors import FitWarning
from .fitting import fit
from .result import Fit
from .screen import Screen


def fit_with_warnings(screen: Screen, options: dict[str, Any]) -> tuple[Fit, list[str]]:
    """One fit, with the texts of the FitWarnings it gave (run in a worker)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", FitWarning)
        outcome = fit(screen, **options)
    return outcome, [str(w.message) for w in caught if issubclass(w.category, FitWarning)]


def fit_many(screens: Iterable[Screen], *, executor: Any = None, **fit_options: Any) -> list[Fit]:
    """Fits every screen with `fit(screen, **fit_options)` and returns the
    fits in the order of `screens`. `executor` is anything with
    `submit(function, *args)` returning a future with `result()`: by default
    a ProcessPoolExecutor with one process per screen up to the number of
    CPUs, shut down afterwards. The progress bar is off unless
    `progress=True` is given. A FitError of a fit is raised here."""
    screens = list(screens)
    options = {"progress": False, **fit_options}
    if not screens:
        return []
    owned = executor is None
    if owned:
        executor = ProcessPoolExecutor(max_workers=min(len(screens), os.cpu_count() or 1))
    try:
        futures = [executor.submit(fit_with_warnings, screen, options) for screen in screens]
        fits = []
        for future in futures:
            outcome, texts = future.result()
            for text in texts:
                warnings.warn(text, FitWarning, stacklevel=2)
            fits.append(outcome)
        return fits
    finally:
        if owned:
            executor.shutdown(cancel_futures=True)
