"""Screen.from_table and read_csv: every up-front check, the names rule
(renaming changes no bit of the fit), the r and s keys that let every data
key find its keys, and the equivalence with the hand-built raw call."""

import gc
import hashlib
import math
import warnings

import numpy as np
import pandas as pd
import pytest

import Velkora
import velkora_fit as vf
from conftest import same_floats
from fit_fixtures import SIX_GUIDES, six_guide_table
from velkora_screens import synthetic_screen
from velkora_screens.tables import synthetic_table

OBS = pd.DataFrame({
    "guide1": ["a1", "a2", "b1"], "guide2": ["b1", "b1", "a1"], "guide3": ["a2", "a2", "b2"],
    "sample": ["S1", "S1", "S2"], "value": [0.5, -0.25, 1.0]})
MAP = pd.DataFrame({"guide": ["a1", "a2", "b1", "b2"], "gene": ["A", "A", "B", "B"]})


def edited(column, rows, values, table=OBS):
    out = table.copy()
    out[column] = out[column].astype(object)
    for r, v in zip(rows, values):
        out.loc[r, column] = v
    return out


CHECKS = [
    # (observations, guide map, options, pieces of the message)
    (OBS.drop(columns="sample"), MAP, {}, ["observations", "no column 'sample'"]),
    (OBS, MAP, {"guides": ("guide1", "guide2", "g3")}, ["no column 'g3'"]),
    (OBS.iloc[:0], MAP, {}, ["observations", "no rows"]),
    (OBS, MAP.iloc[:0], {}, ["guide map", "no rows"]),
    (edited("guide2", [1, 2], ["", ""]), MAP, {}, ["column 'guide2'", "2 empty or non-string names", "rows 1, 2"]),
    (edited("sample", [0], [7]), MAP, {}, ["column 'sample'", "1 empty or non-string name", "row 0"]),
    (edited("guide1", [2], [None]), MAP, {}, ["column 'guide1'", "row 2"]),
    (OBS, edited("gene", [3], [""], MAP), {}, ["guide map: column 'gene'", "row 3"]),
    (edited("guide3", [0, 2], ["zz", "zz"]), MAP, {}, ["column 'guide3'", "1 guide absent from the guide map ('zz')", "rows 0, 2"]),
    (OBS, pd.concat([MAP, pd.DataFrame({"guide": ["a2"], "gene": ["B"]})], ignore_index=True), {},
     ["guide map: column 'guide'", "1 guide mapped to two genes", "'a2' to 'A' and 'B'", "rows 1, 4"]),
    (edited("value", [1], [float("nan")]), MAP, {}, ["column 'value'", "1 value that is NaN", "row 1"]),
    (edited("value", [0, 2], [float("inf"), "1.5"]), MAP, {}, ["2 values that are NaN, infinite or not a number", "rows 0, 2"]),
    (edited("value", [0], [True]), MAP, {}, ["1 value", "row 0"]),
    (pd.concat([OBS, OBS.iloc[[1]]], ignore_index=True), MAP, {},
     ["2 observations repeat a guide triple and sample", "'a2', 'b1', 'a2' in sample 'S1'), at rows 1, 3"]),
    (pd.concat([OBS, OBS.iloc[[2, 0, 2]]], ignore_index=True), MAP, {},
     ["5 observations repeat", "(first 'a1', 'b1', 'a2' in sample 'S1'), at rows 0, 4, 2, 3, 5"]),
    (OBS, MAP, {"negative_control_genes": ["Q"]}, ["negative_control_genes", "absent from the guide map ('Q')"]),
    (edited("guide3", [1], [["a2"]]), MAP, {}, ["column 'guide3'", "1 empty or non-string name", "row 1"]),
    (edited("sample", [0, 2], [1, True]), MAP, {}, ["column 'sample'", "2 empty or non-string names", "rows 0, 2"]),
    (edited("guide1", [0, 1], ["", float("nan")]).set_axis(["r0", "r1", "r2"]), MAP, {},
     ["column 'guide1'", "2 empty or non-string names", "rows r0, r1"]),
]


@pytest.mark.parametrize("observations, guide_map, options, pieces", CHECKS)
def test_each_up_front_check_names_the_column_and_the_first_rows(observations, guide_map, options, pieces):
    with pytest.raises(ValueError) as info:
        vf.Screen.from_table(observations, guide_map, **options)
    assert isinstance(info.value, vf.TableError)
    for piece in pieces:
        assert piece in str(info.value), str(info.value)


def test_too_many_cells_is_refused_before_any_key_is_built(monkeypatch):
    from velkora_fit import checks
    monkeypatch.setattr(checks, "MAX_CELLS", 3)
    with pytest.raises(vf.TableError, match=r"the screen needs 4 cells in the x array \(4 guides\)"):
        vf.Screen.from_table(OBS, MAP)


@pytest.mark.parametrize("guide_map", [
    MAP, dict(zip(MAP["guide"], MAP["gene"])), list(zip(MAP["guide"], MAP["gene"]))],
    ids=["DataFrame", "mapping", "pairs"])
def test_guide_map_forms_and_mapping_observations_give_one_screen(guide_map):
    reference = vf.Screen.from_table(OBS, MAP).arguments()
    screen = vf.Screen.from_table({c: list(OBS[c]) for c in OBS}, guide_map)
    assert screen.arguments() == reference


def fit_of(observations, guide_map, **options):
    screen = vf.Screen.from_table(observations, guide_map)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.FitWarning)
        return vf.fit(screen, max_iterations=6, force=True, progress=False, **options)


RENAMES = [
    {"a1": "a", "b1": "b"},                                   # names inside other names
    {"a1": "sg1", "a2": "sg10", "a3": "sg100", "b1": "NEG", "b2": "NEG2", "b3": "NEG_2"},
    {"a1": "a_1", "A": "A_", "S1": "_S", "S2": "a1"},           # "_" and a sample named like a guide
    {"a1": "B", "b1": "A", "A": "b1", "B": "a1"},             # genes and guides swap spellings
    {"a1": "λ", "a2": "λλ", "b2": "ß", "S2": "échantillon 2", "A": "基因"},
]


@pytest.mark.parametrize("rename", RENAMES)
def test_renaming_changes_no_bit_of_the_fit(rename):
    base = fit_of(*six_guide_table())
    renamed = fit_of(*six_guide_table(rename))
    assert same_floats(list(base.mae), list(renamed.mae))
    for name in ("x", "xx", "r", "rr", "tau", "fitted"):
        assert same_floats(list(getattr(base, name)), list(getattr(renamed, name))), name
    assert same_floats(list(base.y.to_numpy().ravel()), list(renamed.y.to_numpy().ravel()))
    # Results come back under the user's names.
    assert list(renamed.x.index) == [rename.get(g, g) for g in SIX_GUIDES]
    assert list(renamed.y.columns) == [rename.get(s, s) for s in ("S1", "S2")]


def test_raw_names_inside_other_names_change_the_fit_the_layer_does_not():
    """The hazard the internal names remove: spelt into raw keys, a1 -> a and
    b1 -> b make the x key of a match the data keys of a2 and a3 too."""
    def raw(rename):
        observations, guide_map = six_guide_table(rename)
        arguments = vf.Screen.from_table(observations, guide_map).arguments(max_iterations=4)
        names = dict(zip(arguments["unique_guides"], guide_map["guide"]))
        names.update(zip(arguments["unique_genes"], dict.fromkeys(guide_map["gene"])))
        names.update(zip(arguments["sample_names"], dict.fromkeys(observations["sample"])))
        spell = lambda key: "_".join(names[p] for p in key.split("_"))  # noqa: E731
        for m in ("hash_x", "hash_y", "hash_r", "hash_s", "hash_td", "guide_to_gene_map"):
            arguments[m] = {spell(k): (spell(v) if isinstance(v, str) else v)
                            for k, v in arguments[m].items()}
        arguments["gene_to_guide_map"] = {spell(k): [spell(g) for g in v]
                                          for k, v in arguments["gene_to_guide_map"].items()}
        arguments["force"] = True
        return Velkora.start_inference(**arguments)[0]
    assert raw({}) != raw({"a1": "a", "b1": "b"})


def test_every_data_key_finds_exactly_its_r_and_s_keys():
    observations, guide_map = six_guide_table()
    arguments = vf.Screen.from_table(observations, guide_map).arguments()
    gene = arguments["guide_to_gene_map"]
    triples = {tuple(sorted(k.split("_")[:3])) for k in arguments["hash_td"]}
    cells = {(tuple(sorted(gene[g] for g in k.split("_")[:3])), k.split("_")[3])
             for k in arguments["hash_td"]}
    assert sorted(tuple(sorted(k.split("_"))) for k in arguments["hash_r"]) == sorted(triples)
    s_keys = [k.split("_") for k in arguments["hash_s"]]
    assert sorted((tuple(sorted(k[:3])), k[3]) for k in s_keys) == sorted(cells)
    y_keys = {tuple(k.split("_")) for k in arguments["hash_y"]}
    assert y_keys == {(gene[g], k.split("_")[3]) for k in arguments["hash_td"] for g in k.split("_")[:3]}
    # With exactly these keys the fit runs: no data key misses one.
    Velkora.start_inference(**arguments)


@pytest.mark.parametrize("genes, samples, triples, seed", [(7, 2, 15, 42), (20, 3, 300, 5), (200, 5, 2000, 1)])
def test_from_table_gives_the_hand_built_fit_bit_for_bit(genes, samples, triples, seed):
    table = synthetic_table(genes=genes, samples=samples, triples=triples, seed=seed)
    screen = vf.Screen.from_table(table["observations"], table["guide_map"])
    starts = vf.Starts(y=0.02, y_scale=0.0, r=-0.01, r_scale=0.0, s=0.03, s_scale=0.0)
    arguments = screen.arguments(max_iterations=6, mae_threshold=-1.0, force=True, starts=starts)
    hand = synthetic_screen(genes=genes, samples=samples, triples=triples, seed=seed,
                            force=True, MAX_ITERATIONS=5, MAE_THRESHOLD=-1.0)
    assert table["observations"]["value"].tolist() == hand["all_D"]
    hand.update({name: arguments[name] for name in hand if name.startswith("prio_")})
    for name, value in (("all_y", 0.02), ("all_r", -0.01), ("all_s", 0.03)):
        hand[name] = [value] * len(hand[name])
    by_table = Velkora.start_inference(**arguments)
    by_hand = Velkora.start_inference(**hand)
    assert len(by_table[0]) == 7 and len(set(by_table[0][1:])) == 6
    assert same_floats(by_table[0][1:], by_hand[0][1:])
    # The data cells are laid out as by hand: one row per triple, sample by sample.
    for i in (9, 10, 11):
        assert same_floats(by_table[i], by_hand[i]), i


def digest(arguments):
    """A digest of the arguments' exact contents: each value's type and repr
    (floats in their shortest exact spelling), every map as its items in
    order."""
    text = hashlib.sha256()
    for name, value in arguments.items():
        if isinstance(value, dict):
            value = list(value.items())
        text.update(repr((name, type(value).__name__, value)).encode())
    return text.hexdigest()


# The arguments of these tables, pinned: a faster build must give the same
# values, types and the same order of every map, on which the fit depends.
# Digit widths 1 to 3, one sample and eleven, with and without controls,
# drawn starts and the other options.
PINNED = [
    ((200, 5, 2000, 1), False, "5c1ac32271dea25f79b34472d94c29801033e69424bd8f2fe9665408d9d05701"),
    ((200, 5, 2000, 1), True, "4a8790ef8c61194fdb318d18ea2ea49bedb080806ac7642db6c2ac08a55793ad"),
    ((3, 11, 40, 7), False, "2500349b4b75ea720a7b408719da65e3ddc49503b23a89d3e900e53a2566fda4"),
    ((3, 11, 40, 7), True, "70b43478be71ea65d358d1920be6175ed9ba9748859ddbbc0447a39024baf1a9"),
    ((40, 1, 3000, 3), False, "0b4103164b7b5f0f802150c530bc39ffd2a2096fe4fb035faf4e638d62deacfb"),
    ((40, 1, 3000, 3), True, "159ef8e7095854996217b1cc988e582e00b33b9a909468c5e85ca4392263f53b"),
]


@pytest.mark.parametrize("size, options, pinned", PINNED)
def test_arguments_of_synthetic_tables_are_the_pinned_ones(size, options, pinned):
    genes, samples, triples, seed = size
    table = synthetic_table(genes=genes, samples=samples, triples=triples, seed=seed)
    guide_map = table["guide_map"]
    if not options:
        arguments = vf.Screen.from_table(table["observations"], guide_map).arguments()
    else:
        screen = vf.Screen.from_table(
            table["observations"], guide_map, negative_control_genes=[guide_map.gene[1], guide_map.gene[0]],
            negative_control_guides=[guide_map.guide[4]])
        arguments = screen.arguments(
            max_iterations=7, mae_threshold=0.5, force=True, seed=3, verbose=True,
            starts=vf.Starts(y_scale=0.1, r_scale=0.2, s_scale=0.3))
    assert digest(arguments) == pinned


@pytest.mark.parametrize("samples", [2, 60], ids=["counted pairs", "hashed pairs"])
def test_repeated_cells_are_told_from_reordered_triples(samples):
    from velkora_fit.screen import _combined, _repeated_cells, _sorted_columns
    rng = np.random.default_rng(8)
    triple = rng.integers(0, 5, size=(200, 3))
    sample = rng.integers(0, samples, size=200)
    # Twenty exact repeats, and twenty rows of the same guides in another order.
    again, turned = rng.choice(200, 20), rng.choice(200, 20)
    triple = np.concatenate([triple, triple[again], triple[turned][:, [2, 0, 1]]])
    sample = np.concatenate([sample, sample[again], sample[turned]])
    assert (np.stack(_sorted_columns(triple), axis=1) == np.sort(triple, axis=1)).all()
    r_id = _combined(_sorted_columns(triple), 5)
    rows, cell = _repeated_cells(triple, 5, r_id, int(r_id.max()) + 1, sample, samples)
    cells = [(*t, s) for t, s in zip(triple.tolist(), sample.tolist())]
    counts = {c: cells.count(c) for c in cells}
    assert rows.tolist() == [i for i, c in enumerate(cells) if counts[c] > 1]
    assert len(rows) >= 40
    ids = dict(zip(cell.tolist(), (cells[i] for i in rows)))
    assert [ids[c] for c in cell.tolist()] == [cells[i] for i in rows]
    assert len(ids) == len(set(cells[i] for i in rows))


@pytest.mark.parametrize("cells, columns", [
    ([0, 1, 2, 3, 4, 5], 3),   # every cell of the rows
    ([1, 2, 4, 7], 2),         # half of them
    ([3, 40, 41, 97], 5),      # few
    ([7], 1),
])
def test_cell_tuples_are_the_row_and_column_of_each_cell(cells, columns):
    from velkora_fit.screen import _cell_tuples
    tuples = list(_cell_tuples(np.array(cells, dtype=np.int64), columns))
    assert tuples == [divmod(c, columns) for c in cells]
    assert all(type(t) is tuple and type(t[0]) is int and type(t[1]) is int for t in tuples)


def test_building_leaves_the_collector_as_it_was_and_walks_none_of_its_objects():
    table = synthetic_table(genes=20, samples=3, triples=2000, seed=2)
    started = []
    record = lambda phase, info: phase == "start" and started.append(info["generation"])  # noqa: E731
    gc.collect()
    gc.callbacks.append(record)
    try:
        arguments = vf.Screen.from_table(table["observations"], table["guide_map"]).arguments()
    finally:
        gc.callbacks.remove(record)
    # Tens of thousands of new keys, tuples and floats, and no collection on return.
    assert started == [] and len(arguments["hash_td"]) == 6000
    assert gc.isenabled() and gc.get_freeze_count() == 0
    # Objects a caller froze stay frozen; a paused collector stays paused.
    gc.freeze()
    try:
        vf.Screen.from_table(OBS, MAP).arguments()
        assert gc.get_freeze_count() > 0 and gc.isenabled()
    finally:
        gc.unfreeze()
    gc.disable()
    try:
        vf.Screen.from_table(OBS, MAP).arguments()
        assert not gc.isenabled()
    finally:
        gc.enable()


def test_read_csv_detects_tabs_and_names_lines_of_the_file(tmp_path):
    observations, guide_map = six_guide_table({"a1": "NA", "S1": "007"})
    observations.to_csv(tmp_path / "obs.tsv", sep="\t", index=False)
    guide_map.to_csv(tmp_path / "map.csv", index=False)
    screen = vf.Screen.read_csv(tmp_path / "obs.tsv", tmp_path / "map.csv")
    assert screen.arguments() == vf.Screen.from_table(observations, guide_map).arguments()
    assert list(screen.samples) == ["007", "S2"] and "NA" in list(screen.guides)

    bad = observations.astype({"value": object})
    bad.loc[3, "value"] = "n/a"
    bad.to_csv(tmp_path / "bad.csv", index=False)
    with pytest.raises(vf.TableError, match=r"bad\.csv: column 'value': 1 value that is NaN, "
                                            r"infinite or not a number, at line 5$"):
        vf.Screen.read_csv(tmp_path / "bad.csv", tmp_path / "map.csv")


@pytest.mark.parametrize("option, value", [
    ("max_iterations", -1), ("max_iterations", 0), ("max_iterations", 2**32 + 1), ("max_iterations", 2.0),
    ("mae_threshold", math.nan), ("mae_threshold", "0"), ("force", 1), ("seed", -1), ("seed", 1.5)])
def test_wrong_options_are_value_errors_that_name_them(option, value):
    screen = vf.Screen.from_table(OBS, MAP)
    with pytest.raises(ValueError, match=option):
        vf.fit(screen, progress=False, **{option: value})


def test_priors_and_starts_refuse_what_is_no_finite_number():
    with pytest.raises(ValueError, match="Priors.tau_y"):
        vf.Priors(tau_y=math.inf)
    with pytest.raises(ValueError, match="Starts.y_scale"):
        vf.Starts(y_scale=-1.0)
    assert vf.Priors().for_screen(10**6).tau_x == 10**4 == vf.screen_precision(10**6)
    assert np.isclose(vf.Priors(tau_x=3.0).for_screen(10).tau_x, 3.0)


def test_tuple_numbering_is_the_same_on_the_one_integer_path_and_the_wide_path():
    from velkora_fit.screen import _combined
    rng = np.random.default_rng(4)
    columns = list(rng.integers(0, 10, size=(3, 500)))
    narrow = _combined(columns, 10)            # 10**3 fits one integer
    wide = _combined(columns, 2**21)           # (2**21)**3 does not: pairwise
    assert (narrow == wide).all()
    assert narrow[0] == 0 and (np.diff(np.maximum.accumulate(narrow)) <= 1).all()
