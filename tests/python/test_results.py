"""The value of start_inference: twelve new lists of floats in a fixed order,
two-dimensional arrays flat in row-major order, and the caller's arguments
left as they were."""

import copy
import math

import pytest

from conftest import RESULTS, empty_screen, run, run_positional, small_screen


def test_twelve_lists_in_order_with_their_lengths(screen):
    result = run(screen)
    assert type(result) is list and len(result) == 12
    assert all(type(part) is list for part in result)
    assert all(type(v) is float for part in result for v in part)
    expected = {"all_x": 4, "all_xx": 4, "all_y": 6, "all_yy": 6, "all_r": 2, "all_rr": 2,
                "all_s": 2, "all_ss": 2, "all_tau": 4, "all_alpha": 4, "all_beta": 4}
    for name, part in zip(RESULTS[1:], result[1:]):
        assert len(part) == expected[name], name
    history = result[0]
    assert history[0] == 1.0e6 and 2 <= len(history) <= 1 + screen["MAX_ITERATIONS"] + 1


def test_arrays_without_keys_come_back_unchanged_and_row_major():
    s = empty_screen(MAX_ITERATIONS=2)
    result = run(s)
    for name, part in zip(RESULTS[1:], result[1:]):
        assert part == s[name], name
    # A 2 x 3 y array: cells (0,0) (0,1) (0,2) (1,0) (1,1) (1,2).
    assert result[3] == [0.0, 0.1, 0.2, 1.0, 1.1, 1.2]
    # No data keys: every one of the three passes appends NaN.
    assert result[0][0] == 1.0 and len(result[0]) == 4 and all(math.isnan(v) for v in result[0][1:])


def test_named_cell_is_updated_in_row_major_position():
    # The y key for cell (1, 0) is the fourth value; with no data keys its new
    # value is the prior mean, and every other cell keeps its input value.
    s = empty_screen(hash_y={"G_S": (1, 0)}, gene_to_guide_map={"G": []}, prio_mu_y=-7.0)
    result = run(s)
    assert result[3] == [0.0, 0.1, 0.2, -7.0, 1.1, 1.2]


def test_zero_row_arrays_come_back_empty():
    s = empty_screen(all_x=[], all_xx=[], all_x_nrow=0, all_y=[], all_yy=[], all_y_nrow=0,
                     all_y_ncol=5, all_r=[], all_rr=[], all_r_nrow=0, all_s=[], all_ss=[],
                     all_s_nrow=0, all_s_ncol=0, all_tau=[], all_alpha=[], all_beta=[], all_D=[],
                     all_tau_nrow=0, all_tau_ncol=3)
    result = run(s)
    assert len(result) == 12
    assert result[1:] == [[]] * 11


def test_beta_is_last_and_D_is_not_returned():
    s = empty_screen()
    result = run(s)
    assert result[-1] == s["all_beta"]
    assert s["all_D"] not in result[1:]


def test_positional_and_keyword_calls_agree(screen):
    assert run(screen) == run_positional(screen)


def test_result_shares_nothing_with_the_arguments():
    s = empty_screen()
    result = run(s)
    for name, part in zip(RESULTS, result):
        assert part is not s[name]
    assert run(s) is not result


@pytest.mark.parametrize("make", [
    lambda: small_screen(),
    lambda: empty_screen(MAX_ITERATIONS=3),
    lambda: small_screen(all_D=[1.0]),                       # shape error
    lambda: small_screen(guide_to_gene_map={}),              # fault of the engine
    lambda: small_screen(all_D=[0.0, 1.0, 2.0, "3"]),        # conversion error on the last one
    lambda: small_screen(verbose=1),                         # conversion error on the first one
], ids=["fit", "no keys", "shape error", "engine fault", "last bad", "first bad"])
def test_arguments_unchanged_after_the_call(make):
    s = make()
    before = copy.deepcopy(s)
    try:
        run(s)
    except BaseException:  # noqa: BLE001 - success and failure alike
        pass
    assert s == before
    for name in s:
        assert type(s[name]) is type(before[name])
        if isinstance(s[name], dict):
            assert list(s[name]) == list(before[name]), name  # same order too

