"""The Python screen generator draws the same screen as the C++ one in
velkora_screens/synthetic_screen.hpp: values below were printed by the C++ generator
for genes=7, samples=2, triples=15, seed=42, and the digests below by its test
tests/cpp/synthetic_screen_test.cpp."""

import math
import struct

import pytest

from velkora_screens import synthetic_screen


def test_same_screen_as_the_cpp_generator():
    s = synthetic_screen(genes=7, samples=2, triples=15, seed=42)
    assert (s["all_r_nrow"], s["all_s_nrow"]) == (15, 13)
    assert list(s["hash_r"].items())[:3] == [
        ("g000019_g000019_g000000", 0), ("g000009_g000013_g000018", 1), ("g000016_g000013_g000020", 2)]
    assert list(s["hash_s"].items())[:3] == [
        ("G00000_G00006_G00006_S000", (0, 0)), ("G00000_G00006_G00006_S001", (0, 1)),
        ("G00004_G00003_G00006_S000", (1, 0))]
    assert list(s["hash_td"].items())[:2] == [
        ("g000019_g000019_g000000_S000", (0, 0)), ("g000019_g000019_g000000_S001", (0, 1))]
    assert [d.hex() for d in s["all_D"][:3]] == [
        "-0x1.0006c18cc24ddp-3", "-0x1.941a602ae1f70p-1", "0x1.03f40f21b7b9cp+1"]
    assert s["all_D"][-1].hex() == "-0x1.7cdffa0b81ec8p-1"
    assert len(s["all_D"]) == 30 and len(s["hash_td"]) == 30


def test_settings_override_arguments():
    s = synthetic_screen(genes=3, samples=1, triples=2, verbose=True, MAX_ITERATIONS=3)
    assert s["verbose"] is True and s["MAX_ITERATIONS"] == 3
    assert list(s) == list(synthetic_screen(genes=3, samples=1, triples=2))


def screen_digest(s):
    """FNV-1a over every text and number the recipe draws, each followed by a
    newline, observations as their 64-bit patterns: the same walk as
    tests/cpp/synthetic_screen_test.cpp, which pins the same digests."""
    h = 0xCBF29CE484222325

    def feed(item):
        nonlocal h
        for b in str(item).encode() + b"\n":
            h = ((h ^ b) * 0x100000001B3) & ((1 << 64) - 1)

    for name in ("ncgenes", "ncguides", "sample_names", "unique_guides", "unique_genes"):
        for text in s[name]:
            feed(text)
    for key, gene in s["guide_to_gene_map"].items():
        feed(key), feed(gene)
    for key, guides in s["gene_to_guide_map"].items():
        feed(key)
        for guide in guides:
            feed(guide)
    for name in ("hash_x", "hash_r"):
        for key, index in s[name].items():
            feed(key), feed(index)
    for name in ("hash_y", "hash_s", "hash_td"):
        for key, (row, col) in s[name].items():
            feed(key), feed(row), feed(col)
    for d in s["all_D"]:
        feed(struct.unpack("<Q", struct.pack("<d", d))[0])
    return h


@pytest.mark.parametrize("spec, digest", [
    # Taken from the generator before it had repeat triples.
    (dict(genes=7, samples=2, triples=40, seed=3), 0x3ff051382ddaa21d),
    (dict(genes=7, samples=2, triples=40, seed=3, repeat_share=0.3), 0x7d923541c2544e42),
    (dict(genes=9, samples=3, triples=60, seed=5, repeat_share=0.5, control_genes=2), 0xaca705ddd763c1bb),
])
def test_same_digest_as_the_cpp_generator(spec, digest):
    assert screen_digest(synthetic_screen(**spec)) == digest


def test_control_genes_are_listed():
    s = synthetic_screen(genes=4, samples=1, triples=30, repeat_share=0.5, control_genes=2)
    assert s["ncgenes"] == ["G00000", "G00001"]
    assert s["ncguides"] == [f"g{u:06d}" for u in range(6)]


@pytest.mark.parametrize("spec", [
    dict(genes=0), dict(samples=0), dict(genes=1, triples=28),
    dict(genes=5, repeat_share=-0.1), dict(genes=5, repeat_share=1.5), dict(genes=5, repeat_share=math.nan),
    dict(genes=5, control_genes=6), dict(genes=5, control_genes=-1),
    dict(genes=10, triples=136, repeat_share=1, control_genes=1),  # over half of the 270 repeat triples
])
def test_impossible_specs_are_refused(spec):
    with pytest.raises(ValueError, match="impossible spec"):
        synthetic_screen(**spec)
