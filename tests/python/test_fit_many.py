"""fit_many: the same fits as one by one, in order, on a process pool and on
a dask.distributed LocalCluster on the loopback address, with the workers'
warnings given again here."""

import warnings

import pytest

import velkora_fit as vf
from conftest import same_floats
from fit_fixtures import six_guide_table

RENAMES = [{}, {"a1": "a"}, {"S1": "S0", "b2": "bb"}]
OPTIONS = {"max_iterations": 3, "force": True}


@pytest.fixture(scope="module")
def screens():
    return [vf.Screen.from_table(*six_guide_table(rename, samples=samples))
            for rename, samples in zip(RENAMES, [("S1", "S2"), ("S1",), ("S1", "S2", "S3")])]


def one_by_one(screens):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vf.FitWarning)
        return [vf.fit(s, progress=False, **OPTIONS) for s in screens]


def check_same(fits, screens):
    expected = one_by_one(screens)
    assert len(fits) == len(expected)
    for got, want in zip(fits, expected):
        assert same_floats(list(got.mae), list(want.mae))
        assert list(got.x.index) == list(want.x.index)
        assert same_floats(list(got.x), list(want.x))


def test_fit_many_on_the_default_process_pool(screens):
    with pytest.warns(vf.FitWarning, match="still moving"):
        fits = vf.fit_many(screens, **OPTIONS)
    check_same(fits, screens)
    assert vf.fit_many([]) == []


def test_fit_many_on_a_dask_local_cluster(screens):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vf.FitWarning)
            fits = vf.fit_many(screens, executor=client, **OPTIONS)
    check_same(fits, screens)
