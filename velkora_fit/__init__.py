"""velkora_fit: fits of triple-guide knockout screens from tables, for
analysts. A screen is read from a table of observations (three guides, a
sample, a value) and a guide-to-gene map, checked up front, fitted with
Velkora.start_inference and returned under the user's own names:

    import velkora_fit
    screen = velkora_fit.Screen.from_table(observations, guide_map)
    result = velkora_fit.fit(screen)
    result.y          # gene x sample

It calls Velkora.start_inference and nothing else of the extension."""

from .checks import TableError
from .errors import FitError, FitWarning
from .fitting import fit, raw_call
from .many import fit_many
from .result import Fit
from .screen import Screen
from .settings import Priors, Starts, screen_precision

__all__ = ["Fit", "FitError", "FitWarning", "Priors", "Screen", "Starts", "TableError",
           "fit", "fit_many", "raw_call", "screen_precision"]
