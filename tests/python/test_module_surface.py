"""The module as an importer sees it: its attributes and its one function."""

import Velkora


def test_module_attributes():
    assert Velkora.__name__ == "Velkora"
    assert Velkora.__doc__ == ""
    assert type(Velkora.__all__) is list and Velkora.__all__ == ["start_inference"]
    assert not hasattr(Velkora, "FaultException")
    own = {name for name in vars(Velkora)
           if name not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__")}
    assert own == {"__all__", "start_inference"}


def test_star_import_brings_only_start_inference():
    namespace = {}
    exec("from Velkora import *", namespace)
    assert set(namespace) - {"__builtins__"} == {"start_inference"}


def test_function_object():
    f = Velkora.start_inference
    assert type(f).__name__ == "builtin_function_or_method"
    assert f.__name__ == "start_inference"
    assert f.__qualname__ == "start_inference"
    assert f.__module__ is None
    assert f.__self__ is None
    assert f.__doc__ is None
    assert f.__text_signature__ is None


def test_extension_file_exports_only_init_entry():
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only", Velkora.__file__],
                         capture_output=True, text=True, check=True).stdout
    exported = [line.split()[-1] for line in out.splitlines()
                if len(line.split()) == 3 and line.split()[1] in "TDBR"]
    assert exported == ["PyInit_Velkora"]
    assert Velkora.__file__.rsplit("/", 1)[-1].startswith("Velkora.")
