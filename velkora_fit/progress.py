"""ProgressReader: stands in for sys.stdout during a call of the engine,
which writes its progress lines through the Python-level sys.stdout. It
reads the pass lines ("Iteration N complete.", "MAE at X.") to drive a tqdm
bar, notes the time of the phase lines and how the run stopped, and, when
asked, passes every line on as it came. It never raises into the engine: a
bar that cannot be drawn is closed and the fit goes on. Cost: one string
test per line."""

from __future__ import annotations

import importlib.util
import sys
import time
from typing import IO, Any

BREAK_THRESHOLD = "Breaking CAVI: MAE_THRESHOLD reached."
BREAK_ROSE = "Breaking CAVI: MAE increased with step."


def in_notebook() -> bool:
    shell = sys.modules.get("IPython")
    if shell is None:
        return False
    try:
        return type(shell.get_ipython()).__name__ == "ZMQInteractiveShell"
    except Exception:
        return False


def wants_progress(progress: bool | None) -> bool:
    if progress is not None:
        return progress
    try:
        terminal = sys.stderr is not None and sys.stderr.isatty()
    except Exception:
        terminal = False
    return terminal or in_notebook()


def bar_class() -> Any:
    """tqdm's notebook bar in a notebook that can draw it (ipywidgets
    installed), else its text bar: the choice tqdm.auto makes, without the
    warning tqdm.auto gives in a notebook that lacks ipywidgets."""
    if in_notebook() and importlib.util.find_spec("ipywidgets") is not None:
        from tqdm.notebook import tqdm as notebook_bar  # type: ignore[import-untyped]
        return notebook_bar
    from tqdm import tqdm  # type: ignore[import-untyped]
    return tqdm


class ProgressReader:
    def __init__(self, passes: int, show: bool, echo: IO[str] | None) -> None:
        self.echo = echo
        self.pending = ""
        self.stopped = "max_iterations"
        self.started = time.perf_counter()
        self.stamps: dict[str, float] = {}
        self.bar: Any = None
        if show:
            self.bar = bar_class()(total=passes, unit="pass", desc="fit", file=sys.stderr,
                            mininterval=0.1, dynamic_ncols=True)

    def write(self, text: str) -> int:
        if self.echo is not None:
            self.echo.write(text)
        self.pending += text
        while "\n" in self.pending:
            line, self.pending = self.pending.split("\n", 1)
            self.line(line)
        return len(text)

    def flush(self) -> None:
        if self.echo is not None:
            self.echo.flush()

    def line(self, line: str) -> None:
        now = time.perf_counter()
        self.stamps.setdefault("first line", now)
        if line.startswith("Updating x values"):
            self.stamps.setdefault("first pass", now)
        elif line.startswith("MAE at "):
            self.stamps["last pass"] = now
            self.advance(line[len("MAE at "):].rstrip("."))
        elif line.startswith(BREAK_THRESHOLD):
            self.stopped = "threshold"
        elif line.startswith(BREAK_ROSE):
            self.stopped = "error_rose"

    def advance(self, mae: str) -> None:
        if self.bar is None:
            return
        try:
            self.bar.set_postfix_str(f"MAE {mae}", refresh=False)
            self.bar.update(1)
        except Exception:
            self.close()

    def close(self) -> None:
        bar, self.bar = self.bar, None
        if bar is not None:
            try:
                bar.close()
            except Exception:
                pass

    def phases(self, ended: float) -> dict[str, float]:
        """Seconds of each phase of the call: conversion of the arguments,
        building of the index, the passes, and the copy of the results."""
        first = self.stamps.get("first line", ended)
        first_pass = self.stamps.get("first pass", ended)
        last_pass = self.stamps.get("last pass", ended)
        return {
            "conversion": first - self.started,
            "index building": first_pass - first,
            "passes": last_pass - first_pass,
            "results": ended - last_pass,
        }
