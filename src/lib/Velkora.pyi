# Type stub of the extension module Velkora, installed beside it so that
# editors and type checkers know the parameters of start_inference and its
# result. It describes the module; the module itself has no such attributes
# beyond start_inference and __all__.
#
# Every parameter is required and may be passed by position or by keyword.
# Text lists and number lists accept any sequence (list, tuple, str, range);
# maps must be dicts. Counts are non-negative integers (MAX_ITERATIONS at most
# 2**32 - 1). Faults of the fit raise FaultException, which derives from
# BaseException and is not an attribute of this module.

from collections.abc import Sequence

__all__ = ["start_inference"]

# A gene's guides may be given as a list, a tuple or any other sequence of texts.
_GuideLists = dict[str, list[str]] | dict[str, tuple[str, ...]] | dict[str, Sequence[str]]

def start_inference(
    verbose: bool,
    debug: bool,
    force: bool,
    MAX_ITERATIONS: int,
    MAE_THRESHOLD: float,
    ncgenes: Sequence[str],
    ncguides: Sequence[str],
    sample_names: Sequence[str],
    MAE: Sequence[float],
    unique_guides: Sequence[str],
    unique_genes: Sequence[str],
    guide_to_gene_map: dict[str, str],
    gene_to_guide_map: _GuideLists,
    prio_mu_x: float,
    prio_tau_x: float,
    prio_mu_xx: float,
    prio_tau_xx: float,
    prio_mu_y: float,
    prio_tau_y: float,
    prio_mu_yy: float,
    prio_tau_yy: float,
    prio_mu_r: float,
    prio_tau_r: float,
    prio_mu_rr: float,
    prio_tau_rr: float,
    prio_mu_s: float,
    prio_tau_s: float,
    prio_mu_ss: float,
    prio_tau_ss: float,
    hash_x: dict[str, int],
    all_x: Sequence[float],
    all_xx: Sequence[float],
    all_x_nrow: int,
    hash_y: dict[str, tuple[int, int]],
    all_y: Sequence[float],
    all_yy: Sequence[float],
    all_y_nrow: int,
    all_y_ncol: int,
    hash_r: dict[str, int],
    all_r: Sequence[float],
    all_rr: Sequence[float],
    all_r_nrow: int,
    hash_s: dict[str, tuple[int, int]],
    all_s: Sequence[float],
    all_ss: Sequence[float],
    all_s_nrow: int,
    all_s_ncol: int,
    hash_td: dict[str, tuple[int, int]],
    all_tau: Sequence[float],
    all_tau_nrow: int,
    all_tau_ncol: int,
    all_alpha: Sequence[float],
    all_beta: Sequence[float],
    all_D: Sequence[float],
) -> list[list[float]]:
    """Fits the model and returns twelve lists: the MAE history, then all_x,
    all_xx, all_y, all_yy, all_r, all_rr, all_s, all_ss, all_tau, all_alpha
    and all_beta (two-dimensional arrays flat, row-major)."""
