"""The layer's exception and warning: FitError carries a fault of the
engine as an ordinary, picklable Exception; FitWarning is the category of
every warning a fit gives. Cost: none."""

from __future__ import annotations

from typing import Any

# Hints for faults of the engine, by a piece of their text.
HINTS = (
    ("worker", "the engine could not start its worker threads; lower VELKORA_NUM_THREADS "
               "or raise the process's thread and memory limits"),
    ("out of bounds", "an array is shorter than its shape; build the arguments with "
                      "velkora_fit.Screen.arguments"),
    ("incompatible shape", "an array is longer than its shape; build the arguments with "
                           "velkora_fit.Screen.arguments"),
    ("overflow", "an array's shape is too large"),
    ("Failed to map", "the guide and gene maps do not fit the keys; build the arguments with "
                      "velkora_fit.Screen.arguments"),
    ("Error ", "the keys do not follow the engine's key grammar; build the arguments with "
               "velkora_fit.Screen.arguments"),
)

NAN_HINT = "the fit reached NaN; lower the start values or raise the companion precision"


def hint_for(message: str) -> str | None:
    for piece, hint in HINTS:
        if piece in message:
            return hint
    return None


class FitError(Exception):
    """A fault of the fit. `message` is the engine's own text, `hint` a
    suggestion where one helps (or None). It pickles, so it crosses process
    pools and clusters unchanged."""

    def __init__(self, message: str, hint: str | None = None) -> None:
        super().__init__(message, hint)
        self.message = message
        self.hint = hint

    def __str__(self) -> str:
        return self.message if self.hint is None else f"{self.message} ({self.hint})"

    def __reduce__(self) -> tuple[Any, ...]:
        return (type(self), (self.message, self.hint))


class FitWarning(UserWarning):
    """A fit that ended but may not be what was asked for: the error
    reached NaN or infinity, the pass bound stopped a moving error, or the
    error rose."""


def is_fault(error: BaseException) -> bool:
    """Whether `error` is the engine's FaultException (which is no Exception
    and no attribute of the module)."""
    return type(error).__name__ == "FaultException" and not isinstance(error, Exception)
