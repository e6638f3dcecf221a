"""The type stub as installed beside the module: it declares the 54 parameters
of start_inference, and a type checker reading it accepts a correct call and
flags a wrong keyword."""

import ast
from pathlib import Path

import pytest

import Velkora
from conftest import PARAMETERS, strict_type_check

SITE = Path(Velkora.__file__).parent
STUBS = [SITE / "Velkora.pyi", SITE / "Velkora-stubs" / "__init__.pyi"]


@pytest.mark.parametrize("stub", STUBS, ids=["beside the module", "stub package"])
def test_installed_stub_declares_the_parameters(stub):
    tree = ast.parse(stub.read_text())
    [function] = [node for node in tree.body
                  if isinstance(node, ast.FunctionDef) and node.name == "start_inference"]
    args = function.args
    assert [a.arg for a in args.args] == PARAMETERS
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
    assert ast.unparse(function.returns) == "list[list[float]]"


CALL = """\
import Velkora

guides: dict[str, list[str]] = {"A": ["a1", "a2"]}
cells: dict[str, tuple[int, int]] = {"A_S1": (0, 0)}
result: list[list[float]] = Velkora.start_inference(
    True, False, False, 3, 0.0, ["N"], ("n1",), "S", [1e10], ["a1"], ["A"], {"a1": "A"}, guides,
    0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0, 1, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0,
    {"a1": 0}, [1.0], [1.0], 1,
    cells, [0.5], [1.0], 1, 1,
    {}, range(2), (1.0, 2.0), 2,
    {"A_A_A_S1": (0, 0)}, [], [], 0, 0,
    hash_td={}, all_tau=[], all_tau_nrow=0, all_tau_ncol=0,
    all_alpha=[], all_beta=[], {keyword}=[],
)
"""


def test_type_checker_reads_the_installed_stub(tmp_path):
    strict_type_check(tmp_path, CALL, "all_D", "all_d")
