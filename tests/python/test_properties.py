"""Arbitrary Python objects in any argument never crash the interpreter: the
call returns twelve lists of floats or raises one of the exceptions that
matching, conversion, the caller's own code or a fault can raise."""

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import Velkora
from conftest import PARAMETERS, empty_screen, small_screen


class Boom(Exception):
    pass


class Hostile:
    """An object whose every protocol raises, or returns nonsense."""

    def __init__(self, how):
        self.how = how

    def _act(self):
        if self.how == "raise":
            raise Boom("hostile")
        if self.how == "type":
            raise TypeError("hostile type")
        return self.how

    def __index__(self):
        return self._act()

    def __float__(self):
        return self._act()

    def __len__(self):
        return self._act()

    def __getitem__(self, i):
        return self._act()

    def __iter__(self):
        return self._act()


class Seq:
    """A sequence that is not a list or tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class StrSub(str):
    pass


class IntSub(int):
    pass


class DictSub(dict):
    pass


scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70),
    st.floats(allow_nan=True, allow_infinity=True),
    st.text(max_size=6), st.text(alphabet=st.characters(min_codepoint=0xD800, max_codepoint=0xDFFF),
                                 min_size=1, max_size=2),
    st.binary(max_size=4),
    st.sampled_from(["raise", "type", None, 1.5, 3, "x", [1.0]]).map(Hostile),
    st.integers(min_value=-3, max_value=3).map(IntSub), st.text(max_size=3).map(StrSub),
)

values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple),
        st.lists(inner, max_size=4).map(Seq), st.frozensets(st.integers(), max_size=3),
        st.dictionaries(st.one_of(st.text(max_size=4), st.integers(), st.text(max_size=2).map(StrSub)),
                        inner, max_size=3),
        st.dictionaries(st.text(max_size=4), st.tuples(inner, inner), max_size=3).map(DictSub),
        st.dictionaries(st.text(max_size=4),
                        st.tuples(st.integers(0, 3), st.integers(0, 3)), max_size=3),
    ),
    max_leaves=12,
)

ALLOWED = (TypeError, OverflowError, ValueError, UnicodeEncodeError, Boom)


def bounded(name, value):
    # A screen without keys never stops by a rule, so the pass bound must stay small.
    if name == "MAX_ITERATIONS":
        try:
            return int(value.__index__()) < 50 if hasattr(value, "__index__") else True
        except BaseException:  # noqa: BLE001
            return True
    return True


@settings(max_examples=400, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(st.sampled_from(PARAMETERS), values), min_size=1, max_size=3),
       st.integers(min_value=0, max_value=54), st.sampled_from([empty_screen, small_screen]))
def test_random_objects_in_any_argument(changes, n_positional, base):
    screen = base()
    for name, value in changes:
        if bounded(name, value):
            screen[name] = value
    args = [screen[n] for n in PARAMETERS[:n_positional]]
    kwargs = {n: screen[n] for n in PARAMETERS[n_positional:]}
    try:
        result = Velkora.start_inference(*args, **kwargs)
    except ALLOWED:
        return
    except BaseException as exc:  # noqa: BLE001
        assert type(exc).__name__ == "FaultException", repr(exc)
        assert isinstance(exc.args[0], str)
        return
    assert type(result) is list and len(result) == 12
    assert all(type(v) is float for part in result for v in part)
