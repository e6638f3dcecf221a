"""Priors and starting values of a fit, with defaults under which the
update rules, as they stand, stay finite and move.

Each Gaussian update of the engine divides a prior term plus a sum over the
key's observations by the prior precision plus another such sum. Strong
priors with mean 1 on x and on the companions xx, yy, rr and ss keep those
divisors away from zero; the sums grow with the screen, so by default the
precision of these five grows with it too: max(1000, observations / 100).
y, r and s keep a weak prior (mean 0, precision 1) and start from small
seeded normal draws: started at zero, their updates would have nothing to
work from and the fit would stay at zero.
Cost: constant, apart from the draws (one per parameter)."""

from __future__ import annotations

import math
from dataclasses import dataclass, fields, replace

import numpy as np

# The five priors whose precision grows with the screen when left unset.
SCALED = ("tau_x", "tau_xx", "tau_yy", "tau_rr", "tau_ss")


def screen_precision(observations: int) -> float:
    """The default precision of x and the companions for a screen of that
    many observations."""
    return max(1000.0, observations / 100)


def _require_number(owner: str, name: str, value: object) -> None:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise ValueError(f"{owner}.{name} must be a finite number, not {value!r}")


@dataclass(frozen=True)
class Priors:
    """The 16 prior means (mu_F) and precisions (tau_F) of the families
    F = x, xx, y, yy, r, rr, s, ss: each update stores
    (tau_F * mu_F + sum of numerators) / (tau_F + sum of denominators).

    Defaults: x and the companions xx, yy, rr, ss have mean 1 and a
    precision that grows with the screen (None: max(1000, observations /
    100), filled in by `for_screen`); y, r and s have mean 0 and precision 1.
    """

    mu_x: float = 1.0
    tau_x: float | None = None
    mu_xx: float = 1.0
    tau_xx: float | None = None
    mu_y: float = 0.0
    tau_y: float = 1.0
    mu_yy: float = 1.0
    tau_yy: float | None = None
    mu_r: float = 0.0
    tau_r: float = 1.0
    mu_rr: float = 1.0
    tau_rr: float | None = None
    mu_s: float = 0.0
    tau_s: float = 1.0
    mu_ss: float = 1.0
    tau_ss: float | None = None

    def __post_init__(self) -> None:
        for f in fields(self):
            value = getattr(self, f.name)
            if value is not None or f.name not in SCALED:
                _require_number("Priors", f.name, value)

    def for_screen(self, observations: int) -> Priors:
        """These priors with every unset precision filled in for a screen of
        that many observations."""
        scaled = screen_precision(observations)
        return replace(self, **{name: scaled for name in SCALED if getattr(self, name) is None})

    def arguments(self, observations: int) -> dict[str, float]:
        """The 16 prior arguments of the raw call (prio_mu_x ... prio_tau_ss)."""
        full = self.for_screen(observations)
        return {f"prio_{f.name}": float(getattr(full, f.name)) for f in fields(full)}


@dataclass(frozen=True)
class Starts:
    """Starting values: y, r and s are drawn, seeded, from normal
    distributions of means `y`, `r`, `s` (0 by default) and standard
    deviations `y_scale`, `r_scale`, `s_scale` (0.01; 0 starts them at
    exactly the mean); x, the companions xx, yy, rr, ss and the precision
    terms tau, alpha, beta start at the constants given (all 1 by
    default)."""

    x: float = 1.0
    xx: float = 1.0
    y: float = 0.0
    y_scale: float = 0.01
    yy: float = 1.0
    r: float = 0.0
    r_scale: float = 0.01
    rr: float = 1.0
    s: float = 0.0
    s_scale: float = 0.01
    ss: float = 1.0
    tau: float = 1.0
    alpha: float = 1.0
    beta: float = 1.0

    def __post_init__(self) -> None:
        for f in fields(self):
            _require_number("Starts", f.name, getattr(self, f.name))
            if f.name.endswith("_scale") and getattr(self, f.name) < 0:
                raise ValueError(f"Starts.{f.name} must not be negative, not {getattr(self, f.name)!r}")

    def draws(self, seed: int, y_cells: int, r_cells: int, s_cells: int
              ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """The drawn starts of y, r and s, in this order from one generator."""
        rng = np.random.default_rng(seed)
        drawn = []
        for mean, scale, cells in ((self.y, self.y_scale, y_cells), (self.r, self.r_scale, r_cells),
                                   (self.s, self.s_scale, s_cells)):
            # Drawn whatever the scale, so that each family's draws do not
            # depend on the other scales; a zero scale gives the mean exactly.
            z = rng.standard_normal(cells)
            drawn.append(mean + z * scale if scale > 0 else np.full(cells, float(mean)))
        return drawn[0], drawn[1], drawn[2]
