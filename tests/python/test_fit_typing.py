"""mypy reads the installed companion package (py.typed shipped): a correct
use of the public API passes --strict, a wrong one is flagged."""

from conftest import strict_type_check

USE = """\
import pandas as pd
import velkora_fit

observations = pd.DataFrame({"guide1": ["a"], "guide2": ["b"], "guide3": ["c"],
                             "sample": ["S"], "value": [1.0]})
screen: velkora_fit.Screen = velkora_fit.Screen.from_table(
    observations, {"a": "A", "b": "B", "c": "C"}, negative_control_genes=["A"])
priors = velkora_fit.Priors(tau_y=2.0)
result: velkora_fit.Fit = velkora_fit.fit(screen, max_iterations=5, priors=priors, {keyword}=0)
history = result.mae
x: pd.Series = result.x
fits: list[velkora_fit.Fit] = velkora_fit.fit_many([screen], max_iterations=3)
arguments = screen.arguments(seed=1)
try:
    velkora_fit.raw_call(arguments)
except velkora_fit.FitError as error:
    hint: str | None = error.hint
"""


def test_mypy_accepts_the_public_api_and_flags_a_wrong_keyword(tmp_path):
    strict_type_check(tmp_path, USE, "seed", "sed")
