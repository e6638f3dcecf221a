"""Matching of the 54 arguments to the parameters, by position and keyword,
with the exact texts of the TypeError that ends a call which does not match."""

import random

import pytest

import Velkora
from conftest import PARAMETERS, empty_screen, fault_of

ALL_QUOTED = ", ".join(f"'{n}'" for n in PARAMETERS[:-1]) + ", and 'all_D'"


def values(screen):
    return [screen[n] for n in PARAMETERS]


def positional_and_keywords(screen, n_positional, **extra):
    args = values(screen)[:n_positional]
    kwargs = {n: screen[n] for n in PARAMETERS[n_positional:]}
    kwargs.update(extra)
    return args, kwargs


def without(screen, *names):
    return {k: v for k, v in screen.items() if k not in names}


S = empty_screen()

# (description, positional arguments, keyword arguments, expected text)
MISMATCHES = [
    ("no arguments", [], {},
     "start_inference() missing 54 required positional arguments: " + ALL_QUOTED),
    ("53 positional", values(S)[:53], {},
     "start_inference() missing 1 required positional argument: 'all_D'"),
    ("55 positional", values(S) + [0], {},
     "start_inference() takes 54 positional arguments but 55 were given"),
    ("60 positional with a bad keyword", values(S) + [0] * 6, {"nope": 1},
     "start_inference() takes 54 positional arguments but 60 were given"),
    ("two missing", [], without(S, "debug", "all_D"),
     "start_inference() missing 2 required positional arguments: 'debug' and 'all_D'"),
    ("three missing", [], without(S, "verbose", "hash_y", "all_D"),
     "start_inference() missing 3 required positional arguments: 'verbose', 'hash_y', and 'all_D'"),
    ("four missing", values(S)[:50], {},
     "start_inference() missing 4 required positional arguments: "
     "'all_tau_ncol', 'all_alpha', 'all_beta', and 'all_D'"),
    ("given twice", values(S)[:1], dict(without(S, "verbose"), verbose=True),
     "start_inference() got multiple values for argument 'verbose'"),
    ("all positional and one keyword", values(S), {"all_D": []},
     "start_inference() got multiple values for argument 'all_D'"),
    ("case differs", [], dict(without(S, "verbose"), Verbose=True),
     "start_inference() got an unexpected keyword argument 'Verbose'"),
    ("unexpected before a duplicate", values(S)[:1], dict(without(S, "verbose"), zzz=1, verbose=True),
     "start_inference() got an unexpected keyword argument 'zzz'"),
    ("duplicate before an unexpected", values(S)[:1], dict(without(S, "verbose"), verbose=True, zzz=1),
     "start_inference() got multiple values for argument 'verbose'"),
    ("unexpected before missing", [], {"zzz": 1},
     "start_inference() got an unexpected keyword argument 'zzz'"),
    ("keyword not encodable as UTF-8", [], dict(S, **{"verbose\udc80": True}),
     "start_inference() got an unexpected keyword argument 'verbose\udc80'"),
    ("missing comes before a bad value", [], dict(without(S, "all_D"), verbose=1, hash_x=None),
     "start_inference() missing 1 required positional argument: 'all_D'"),
]


@pytest.mark.parametrize("args, kwargs, text", [m[1:] for m in MISMATCHES],
                         ids=[m[0] for m in MISMATCHES])
def test_mismatch_texts(args, kwargs, text):
    with pytest.raises(TypeError) as info:
        Velkora.start_inference(*args, **kwargs)
    assert type(info.value) is TypeError
    assert str(info.value) == text
    assert info.value.args == (text,)


def accepted(args, kwargs):
    """The call got past matching and conversion: it returned, or the fit
    itself ended in a fault."""
    try:
        result = Velkora.start_inference(*args, **kwargs)
    except BaseException as exc:  # noqa: BLE001 - a fault is not a matching failure
        assert type(exc).__name__ == "FaultException", repr(exc)
        return None
    assert len(result) == 12
    return result


@pytest.mark.parametrize("n_positional", [0, 1, 3, 27, 53, 54])
def test_any_split_between_position_and_keyword(n_positional):
    args, kwargs = positional_and_keywords(S, n_positional)
    accepted(args, kwargs)


def test_all_keywords_in_any_order():
    names = list(PARAMETERS)
    random.Random(5).shuffle(names)
    result = accepted([], {n: S[n] for n in names})
    if result is not None:
        assert result[1:] == [S[n] for n in ("all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr",
                                              "all_s", "all_ss", "all_tau", "all_alpha", "all_beta")]


def test_keyword_of_a_str_subclass_matches():
    class Name(str):
        pass
    kwargs = {Name(n): v for n, v in S.items()}
    accepted([], kwargs)


def test_a_fault_is_no_matching_failure():
    # Sanity for the helper above: a shape error is a fault, not a TypeError.
    fault_of(Velkora.start_inference, **dict(S, all_x=[1.0]))
