#!/usr/bin/env bash
# Installs what a build needs and is missing: the Debian packages (through
# apt-get, when running as root) and a virtual environment .venv with the
# Python build and test requirements. Sourced by the other scripts.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

DEBIAN_PACKAGES=(g++ libtbb-dev libicu-dev libgtest-dev)
missing=()
for p in "${DEBIAN_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! python3 -c 'import venv, ensurepip' >/dev/null 2>&1; then missing+=(python3-venv); fi
if ! python3 -c 'import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  missing+=(python3-dev)
fi
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    echo "Installing Debian packages: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null ||
      { apt-get update >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" >/dev/null; }
  else
    echo "Missing Debian packages: ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
fi

if [[ ! -x .venv/bin/python ]]; then
  python3 -m venv .venv
fi
.venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 11))' ||
  echo "warning: Velkora targets Python 3.11; .venv has $(.venv/bin/python --version)" >&2
# The Python requirements have one source, pyproject.toml: what the build
# needs (the build backend, and the CMake and Ninja versions it asks for),
# what the package depends on, and the test extra.
mapfile -t python_requirements < <(.venv/bin/python - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    project = tomllib.load(f)
build = project["tool"]["scikit-build"]
requirements = [
    *project["build-system"]["requires"],
    "cmake" + build["cmake"]["version"],
    "ninja" + build["ninja"]["version"],
    *project["project"].get("dependencies", []),
    *project["project"]["optional-dependencies"]["test"],
]
print(*requirements, sep="\n")
PY
)
((${#python_requirements[@]})) || { echo "could not read the requirements from pyproject.toml" >&2; exit 1; }
.venv/bin/python -m pip install --quiet "${python_requirements[@]}"
export PATH="$ROOT/.venv/bin:$PATH"
