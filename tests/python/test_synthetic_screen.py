"""The Python screen generator draws the same screen as the C++ one in
velkora_screens/synthetic_screen.hpp: values below were printed by the C++ generator
for genes=7, samples=2, triples=15, seed=42."""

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
