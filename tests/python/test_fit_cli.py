"""The velkora-fit command line end to end on a small CSV, as `python -m
velkora_fit` and as the installed console script: the result tables,
summary.json and mae.png; a bad file gives exit status 2 and one line that
names the file, the row and the problem."""

import json
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from fit_fixtures import six_guide_table

COMMANDS = [[sys.executable, "-m", "velkora_fit"], [str(Path(sys.executable).parent / "velkora-fit")]]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    root = tmp_path_factory.mktemp("cli")
    observations, guide_map = six_guide_table({"a1": "sg_1", "S2": "day 7"})
    observations.to_csv(root / "obs.csv", index=False)
    guide_map.to_csv(root / "guides.tsv", sep="\t", index=False)
    bad = observations.astype({"guide2": object})
    bad.loc[4, "guide2"] = "nope"
    bad.to_csv(root / "bad.csv", index=False)
    return root


def run(command, *args):
    return subprocess.run([*command, *map(str, args)], capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("command", COMMANDS, ids=["python -m", "console script"])
def test_cli_writes_the_tables_summary_and_plot(files, tmp_path, command):
    if not Path(command[0]).exists() and shutil.which(command[0]) is None:
        pytest.skip("the console script is installed with the package, not in this environment")
    done = run(command, files / "obs.csv", "--guide-map", files / "guides.tsv", "--out", tmp_path / "out",
               "--max-iterations", 4, "--threshold", 0, "--seed", 3, "--force")
    assert done.returncode == 0, done.stderr
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert summary["passes"] == 4 and summary["max_iterations"] == 4 and summary["force"] is True
    assert "4/4" in done.stderr and "Traceback" not in done.stderr
    written = {p.name for p in (tmp_path / "out").iterdir()}
    assert {"observations.csv", "guides.csv", "y.csv", "s.csv", "mae.csv", "summary.json"} <= written
    if "mae.png" not in written:
        pytest.importorskip("matplotlib")
        pytest.fail("no mae.png with matplotlib installed")
    assert "sg_1" in (tmp_path / "out" / "guides.csv").read_text()


@pytest.mark.parametrize("observations, guide_map, words", [
    ("bad.csv", "guides.tsv", "bad.csv: column 'guide2': 1 guide absent from the guide map ('nope'), at line 6"),
    ("missing.csv", "guides.tsv", "missing.csv: no such file"),
    ("obs.csv", "obs.csv", "obs.csv: the guide map has 5 columns, not two"),
])
def test_cli_input_errors_exit_2_with_one_line(files, tmp_path, observations, guide_map, words):
    done = run(COMMANDS[0], files / observations, "--guide-map", files / guide_map, "--out", tmp_path)
    assert done.returncode == 2
    lines = done.stderr.strip().splitlines()
    assert len(lines) == 1 and words in lines[0] and lines[0].startswith("velkora-fit: error: "), done.stderr


def test_cli_warnings_name_the_command_line_options(files, tmp_path):
    # Four passes without --force end on a warning whose hint is an option
    # of the command, not a keyword of fit().
    done = run(COMMANDS[0], files / "obs.csv", "--guide-map", files / "guides.tsv", "--out", tmp_path,
               "--max-iterations", 4, "--threshold", 0)
    assert done.returncode == 0, done.stderr
    warned = [line for line in done.stderr.splitlines() if line.startswith("velkora-fit: warning: ")]
    assert warned and all("--force" in line or "--max-iterations" in line for line in warned), done.stderr
    assert "force=True" not in done.stderr and "max_iterations=" not in done.stderr
