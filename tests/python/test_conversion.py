"""Conversion of each argument by its kind: the values refused, with their
exact exceptions and texts; the values accepted, seen in the result; and the
order in which the arguments are converted."""

import collections

import pytest

import Velkora
from conftest import (CELL_MAPS, COUNTS, FLAGS, INDEX_MAPS, NUMBER_LISTS, NUMBERS, PARAMETERS,
                      TEXT_LISTS, empty_screen, run)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


class RaisesOnIter:
    """A sequence whose iteration raises the given exception."""

    def __init__(self, exc):
        self.exc = exc

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise self.exc

    def __iter__(self):
        raise self.exc


class SubTypeError(TypeError):
    pass


class Unprintable:
    def __str__(self):
        raise RuntimeError("no text")


def refused(name, value):
    with pytest.raises(BaseException) as info:
        run(empty_screen(**{name: value}))
    return info.value


# (parameter, value, exception type, exact text)
REFUSED = [
    # flags
    *[(n, v, TypeError, f"argument '{n}': '{t}' object cannot be converted to 'PyBool'")
      for n in FLAGS for v, t in ((1, "int"), (0, "int"), (None, "NoneType"), ("True", "str"))],
    # count32
    ("MAX_ITERATIONS", 4294967296, OverflowError, "out of range integral type conversion attempted"),
    ("MAX_ITERATIONS", -1, OverflowError, "out of range integral type conversion attempted"),
    ("MAX_ITERATIONS", 2 ** 63, OverflowError, None),
    ("MAX_ITERATIONS", 2.0, TypeError,
     "argument 'MAX_ITERATIONS': 'float' object cannot be interpreted as an integer"),
    ("MAX_ITERATIONS", "1", TypeError,
     "argument 'MAX_ITERATIONS': 'str' object cannot be interpreted as an integer"),
    # counts
    *[(n, -1, OverflowError, None) for n in COUNTS],
    ("all_x_nrow", 2 ** 64, OverflowError, None),
    ("all_tau_ncol", None, TypeError,
     "argument 'all_tau_ncol': 'NoneType' object cannot be interpreted as an integer"),
    # numbers
    *[(n, "1", TypeError, f"argument '{n}': must be real number, not str") for n in NUMBERS],
    ("MAE_THRESHOLD", 10 ** 400, OverflowError, "int too large to convert to float"),
    # lists
    *[(n, None, TypeError, f"argument '{n}': 'NoneType' object cannot be converted to 'Sequence'")
      for n in TEXT_LISTS + NUMBER_LISTS],
    ("ncgenes", {"a"}, TypeError, "argument 'ncgenes': 'set' object cannot be converted to 'Sequence'"),
    ("ncgenes", {"a": 1}, TypeError, "argument 'ncgenes': 'dict' object cannot be converted to 'Sequence'"),
    ("ncgenes", iter(["a"]), TypeError,
     "argument 'ncgenes': 'list_iterator' object cannot be converted to 'Sequence'"),
    ("ncgenes", ["a", 1], TypeError, "argument 'ncgenes': 'int' object cannot be converted to 'PyString'"),
    ("ncgenes", ("a", b"b"), TypeError,
     "argument 'ncgenes': 'bytes' object cannot be converted to 'PyString'"),
    ("sample_names", ["\udc80"], UnicodeEncodeError, None),
    ("all_x", [1.0, "2"], TypeError, "argument 'all_x': must be real number, not str"),
    ("all_D", [1.0, None], TypeError, "argument 'all_D': must be real number, not NoneType"),
    ("MAE", [10 ** 400], OverflowError, "int too large to convert to float"),
    # maps
    *[(n, [], TypeError, f"argument '{n}': 'list' object cannot be converted to 'PyDict'") for n in
      ["guide_to_gene_map", "gene_to_guide_map", "hash_x", "hash_y", "hash_r", "hash_s", "hash_td"]],
    ("hash_x", {1: 0}, TypeError, "argument 'hash_x': 'int' object cannot be converted to 'PyString'"),
    ("hash_x", {"a": -1}, OverflowError, None),
    ("hash_r", {"a": 1.5}, TypeError,
     "argument 'hash_r': 'float' object cannot be interpreted as an integer"),
    ("guide_to_gene_map", {"a": 1}, TypeError,
     "argument 'guide_to_gene_map': 'int' object cannot be converted to 'PyString'"),
    ("guide_to_gene_map", {"a\udc80": "b"}, UnicodeEncodeError, None),
    ("gene_to_guide_map", {"a": None}, TypeError,
     "argument 'gene_to_guide_map': 'NoneType' object cannot be converted to 'Sequence'"),
    ("gene_to_guide_map", {"a": ["b", 2]}, TypeError,
     "argument 'gene_to_guide_map': 'int' object cannot be converted to 'PyString'"),
    # cells
    *[(n, {"k": [0, 0]}, TypeError, f"argument '{n}': 'list' object cannot be converted to 'PyTuple'")
      for n in CELL_MAPS],
    ("hash_y", {"k": (0, 0, 0)}, ValueError, "Expected tuple of length 2, but got tuple of length 3."),
    ("hash_s", {"k": ()}, ValueError, "Expected tuple of length 2, but got tuple of length 0."),
    ("hash_td", {"k": (0, -1)}, OverflowError, None),
    ("hash_td", {"k": (0, "1")}, TypeError,
     "argument 'hash_td': 'str' object cannot be interpreted as an integer"),
    # what the caller's own code raises
    ("ncguides", RaisesOnIter(TypeError("bad iter")), TypeError, "argument 'ncguides': bad iter"),
    ("ncguides", RaisesOnIter(SubTypeError("sub")), SubTypeError, "sub"),
    ("all_x", RaisesOnIter(ValueError("val")), ValueError, "val"),
    ("all_x", RaisesOnIter(KeyboardInterrupt("stop")), KeyboardInterrupt, "stop"),
    ("all_x", RaisesOnIter(TypeError(Unprintable())), TypeError, "argument 'all_x': "),
    ("prio_tau_ss", Floaty("no float"), TypeError,
     "argument 'prio_tau_ss': Floaty.__float__ returned non-float (type str)"),
    ("all_s_ncol", Index(2.5), TypeError,
     "argument 'all_s_ncol': __index__ returned non-int (type float)"),
]


@pytest.mark.parametrize("name, value, kind, text", REFUSED,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REFUSED)])
def test_refused_values(name, value, kind, text):
    exc = refused(name, value)
    assert type(exc) is kind, repr(exc)
    if text is not None:
        assert str(exc) == text
    elif kind is not TypeError:
        assert name not in str(exc)  # the interpreter's own text, not wrapped


def test_every_parameter_wraps_its_type_errors():
    # A TypeError from any parameter names that parameter.
    for name in PARAMETERS:
        value = {"verbose": 1, "debug": 1, "force": 1}.get(name, object())
        exc = refused(name, value)
        assert type(exc) is TypeError
        assert str(exc).startswith(f"argument '{name}': "), (name, str(exc))


def test_earliest_bad_parameter_is_reported():
    with pytest.raises(TypeError) as info:
        run(empty_screen(verbose=1, all_D=None))
    assert str(info.value).startswith("argument 'verbose': ")


def test_conversion_follows_parameter_order_and_stops_at_the_first_failure():
    seen = []

    class Logged:
        """A sequence that records when it is read."""

        def __init__(self, name, items, fail=False):
            self.name, self.items, self.fail = name, items, fail

        def __len__(self):
            return len(self.items)

        def __getitem__(self, i):
            return self.items[i]

        def __iter__(self):
            seen.append(self.name)
            if self.fail:
                raise ValueError("stop here")
            return iter(self.items)

    class LoggedIndex:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __index__(self):
            seen.append(self.name)
            return self.value

    class LoggedFloat:
        def __init__(self, name, value):
            self.name, self.value = name, value

        def __float__(self):
            seen.append(self.name)
            return self.value

    s = empty_screen()
    wrapped = {}
    for name in PARAMETERS:
        v = s[name]
        if isinstance(v, list):
            wrapped[name] = Logged(name, v)
        elif isinstance(v, bool) or isinstance(v, dict):
            wrapped[name] = v
        elif isinstance(v, int):
            wrapped[name] = LoggedIndex(name, v)
        else:
            wrapped[name] = LoggedFloat(name, v)
    converted = [n for n in PARAMETERS if not isinstance(s[n], (bool, dict))]

    # Given in reverse keyword order, still converted in parameter order.
    try:
        Velkora.start_inference(**dict(reversed(list(wrapped.items()))))
    except BaseException as exc:  # noqa: BLE001 - a fault of the fit is fine here
        assert type(exc).__name__ == "FaultException"
    assert seen == converted

    seen.clear()
    wrapped["all_s"] = Logged("all_s", [], fail=True)
    with pytest.raises(ValueError, match="stop here"):
        Velkora.start_inference(**wrapped)
    assert seen == converted[:converted.index("all_s") + 1]


def test_dict_changed_while_converting_is_refused():
    d = {"a": 0, "b": 1}

    class Grows:
        def __index__(self):
            d["c"] = 2
            return 0

    d["a"] = Grows()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        run(empty_screen(hash_x=d))


def test_value_removed_from_its_dict_while_converting_stays_alive():
    d = {}

    class Vanishes:
        def __index__(self):
            d.clear()
            return 0

    d["a"] = (Vanishes(), 0)
    with pytest.raises(RuntimeError):
        run(empty_screen(hash_td=d))


def test_list_shrunk_while_converting_is_read_as_its_iterator_would():
    values = []

    class Shrinks:
        def __float__(self):
            del values[1:]
            return 1.0

    values.extend([Shrinks(), 2.0, 3.0])
    # Only the first value is read: all_x then holds one value for two rows.
    exc = refused("all_x", values)
    assert type(exc).__name__ == "FaultException"
    assert "out of bounds" in str(exc)


def test_list_shrunk_after_plain_floats_is_read_as_its_iterator_would():
    values = []

    class Shrinks:
        def __float__(self):
            del values[2:]
            return 2.0

    # The plain floats before the item are read first; after it the list's
    # new length holds, so 3.0 and 4.0 are never read.
    values.extend([1.0, Shrinks(), 3.0, 4.0])
    result = run(empty_screen(all_x=values))
    assert result[1] == [1.0, 2.0]


# ---------------------------------------------------------------------------
# Accepted values, seen in the result (these need the fit to run).
# ---------------------------------------------------------------------------

class MyList(list):
    pass


class MyTuple(tuple):
    pass


class MyDict(dict):
    pass


class ReversedList(list):
    """A list subclass whose iteration order is its own."""

    def __iter__(self):
        return iter(list(reversed(list(super().__iter__()))))


# (parameter, value given, the list that comes back)
ACCEPTED_LISTS = [
    ("all_x", (1.5, 2.5), [1.5, 2.5]),
    ("all_x", range(2), [0.0, 1.0]),
    ("all_x", b"\x01\x02", [1.0, 2.0]),
    ("all_x", [True, 3], [1.0, 3.0]),
    ("all_x", [Floaty(0.25), Index(7)], [0.25, 7.0]),
    ("all_x", [0.5, Index(7)], [0.5, 7.0]),
    ("all_x", MyList([4.0, 5.0]), [4.0, 5.0]),
    ("all_x", ReversedList([4.0, 5.0]), [5.0, 4.0]),
    ("all_x", collections.deque([6.0, 7.0]), [6.0, 7.0]),
    ("all_x", [float("inf"), float("-inf")], [float("inf"), float("-inf")]),
    ("all_r", [-0.0], [-0.0]),
    ("all_beta", [2 ** 53 + 1], [float(2 ** 53)]),
    ("MAE", [2.0, 1.0], None),
]


@pytest.mark.parametrize("name, value, back", ACCEPTED_LISTS,
                         ids=[f"{a[0]}-{type(a[1]).__name__}" for a in ACCEPTED_LISTS])
def test_accepted_lists_come_back_converted(name, value, back):
    result = run(empty_screen(**{name: value}))
    got = result[["MAE", "all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr", "all_s", "all_ss",
                  "all_tau", "all_alpha", "all_beta"].index(name)]
    if name == "MAE":
        assert got[:2] == [2.0, 1.0] and len(got) == 3
    else:
        assert got == back
        assert [str(v) for v in got] == [str(v) for v in back]  # -0.0 keeps its sign


@pytest.mark.parametrize("name, value", [
    ("MAX_ITERATIONS", True), ("MAX_ITERATIONS", Index(1)),
    ("MAE_THRESHOLD", 1), ("MAE_THRESHOLD", True), ("MAE_THRESHOLD", Index(3)),
    ("MAE_THRESHOLD", float("nan")),
    ("prio_mu_x", Floaty(2.0)), ("all_r_nrow", True), ("all_y_ncol", Index(3)),
    ("ncgenes", "abc"), ("ncgenes", ("a", "b")), ("ncguides", MyList(["a_b", "c"])),
    ("unique_genes", ["é", "日本"]),
    ("guide_to_gene_map", MyDict()), ("gene_to_guide_map", {"G": "ab"}),
    ("gene_to_guide_map", {"G": ("a", "b")}), ("hash_x", MyDict()),
])
def test_accepted_values(name, value):
    result = run(empty_screen(**{name: value}))
    assert len(result) == 12


def test_max_iterations_bound_passes_conversion():
    # The largest count32; the empty screen would then run ~4e9 passes, so
    # only conversion is checked here: a shape error ends the call after it.
    with pytest.raises(BaseException) as info:
        run(empty_screen(MAX_ITERATIONS=4294967295, all_D=[]))
    assert type(info.value).__name__ == "FaultException"


def test_max_iterations_true_is_one():
    result = run(empty_screen(MAX_ITERATIONS=True))
    assert len(result[0]) == 1 + 2  # MAX_ITERATIONS + 1 passes


def test_cell_map_accepts_tuple_subclass_and_index_objects():
    screen = empty_screen(hash_y={"G_S": MyTuple((Index(1), True))},
                          gene_to_guide_map={"G": []})
    result = run(screen)
    # The named cell (1, 1) of the 2 x 3 y array becomes the prior mean.
    assert result[3] == [0.0, 0.1, 0.2, 1.0, 0.0, 1.2]


class Twin(str):
    """A str equal only to itself, so that a dict can hold two keys of one text."""

    def __hash__(self):
        return id(self)

    def __eq__(self, other):
        return self is other


def test_map_keys_of_equal_text_keep_the_first_value():
    # The x key "a" has no data keys, so its one stored cell becomes the prior
    # mean 0.0: the first entry's cell 1, not the later copy's cell 0.
    first, later = Twin("a"), Twin("a")
    result = run(empty_screen(hash_x={first: 1, later: 0}))
    assert result[1] == [1.0, 0.0]
    assert result[2] == [3.0, 0.0]
