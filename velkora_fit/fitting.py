"""fit: one fit of a Screen through Velkora.start_inference, with a
progress bar driven by the engine's own lines, faults turned into FitError,
and a FitWarning for every ending that may not be what was asked for.
Cost: the engine's call, plus building the arguments and the labelled
results (linear in the screen)."""

from __future__ import annotations

import math
import sys
import time
import warnings

import numpy as np

import Velkora

from .errors import NAN_HINT, FitError, FitWarning, hint_for, is_fault
from .progress import ProgressReader, wants_progress
from .result import Fit
from .screen import Screen, run_settings
from .settings import Priors, Starts


def raw_call(arguments: dict[str, object]) -> list[list[float]]:
    """Velkora.start_inference(**arguments), with a fault of the engine
    raised as FitError (an ordinary, picklable Exception). Other exceptions,
    KeyboardInterrupt and MemoryError among them, pass through unchanged."""
    try:
        return Velkora.start_inference(**arguments)  # type: ignore[arg-type]
    except BaseException as error:
        if not is_fault(error):
            raise
        message = str(error)
    # Raised outside the handler, so that it carries no FaultException as
    # its context: picklers that keep exception chains (tblib, as
    # dask.distributed installs it) could not pickle one.
    raise FitError(message, hint_for(message))


def fit(
    screen: Screen,
    *,
    max_iterations: int = 100,
    mae_threshold: float = 1e-6,
    force: bool = False,
    priors: Priors | None = None,
    starts: Starts | None = None,
    seed: int = 0,
    progress: bool | None = None,
    verbose: bool = False,
    debug: bool = False,
) -> Fit:
    """Fits the screen: at most `max_iterations` passes, stopping once the
    error (MAE) changes by at most `mae_threshold`, or when it rises unless
    `force`. `priors` and `starts` default to Priors() and Starts() (see
    their docstrings); `seed` seeds the drawn starts of y, r and s.

    `progress`: a tqdm bar of the passes and the current error on standard
    error; by default shown when standard error is a terminal or in a
    notebook. `verbose` prints the engine's progress lines as they come;
    `debug` adds its per-key lines.

    Raises ValueError for a wrong option, FitError for a fault of the
    engine. Warns (FitWarning) when the error history reaches NaN or
    infinity, when the fit stops at max_iterations with the error still
    moving by more than the threshold, and when it stops because the error
    rose."""
    if not isinstance(screen, Screen):
        raise TypeError(f"fit needs a Screen, not {type(screen).__name__}")
    run_settings(max_iterations, mae_threshold, force)
    if not isinstance(verbose, bool) or not isinstance(debug, bool):
        raise ValueError("verbose and debug must be True or False")
    if progress is not None and not isinstance(progress, bool):
        raise ValueError(f"progress must be True, False or None, not {progress!r}")
    begun = time.perf_counter()
    arguments = screen.arguments(max_iterations=max_iterations, mae_threshold=mae_threshold,
                                 force=force, priors=priors, starts=starts, seed=seed,
                                 verbose=True, debug=debug)
    reader = ProgressReader(max_iterations, wants_progress(progress),
                            sys.stdout if verbose or debug else None)
    saved = sys.stdout
    sys.stdout = reader
    try:
        started = time.perf_counter()
        reader.started = started
        result = raw_call(arguments)
        ended = time.perf_counter()
    finally:
        sys.stdout = saved
        reader.close()
    history = np.array(result[0][1:], dtype=np.float64)
    phases = {"arguments": started - begun, **reader.phases(ended)}
    outcome = Fit(screen, result, history, reader.stopped, ended - begun, phases, arguments)
    _warn(outcome, max_iterations, float(mae_threshold))
    return outcome


def _warn(outcome: Fit, max_iterations: int, threshold: float) -> None:
    history = outcome.mae
    bad = np.flatnonzero(~np.isfinite(history))
    if len(bad):
        kind = "NaN" if math.isnan(history[bad[0]]) else "infinity"
        warnings.warn(f"the error history reached {kind} at pass {bad[0] + 1}; {NAN_HINT}",
                      FitWarning, stacklevel=3)
    if outcome.stopped == "max_iterations" and len(history) >= 2 and not len(bad):
        change = abs(history[-1] - history[-2])
        if threshold >= 0 and change > threshold:
            warnings.warn(f"the fit stopped at max_iterations={max_iterations} with the error still "
                          f"moving by {change:.3g} per pass (threshold {threshold:g}); raise "
                          "max_iterations or mae_threshold", FitWarning, stacklevel=3)
    if outcome.stopped == "error_rose":
        rise = f", from {history[-2]:.6g} to {history[-1]:.6g}" if len(history) >= 2 else ""
        warnings.warn(f"the fit stopped after pass {len(history)} because the error rose{rise}; "
                      "pass force=True to keep going", FitWarning, stacklevel=3)
