#!/usr/bin/env bash
# Builds everything and runs every test: the engine's GoogleTest suite
# (through ctest), then the Python module's pytest suite. Warnings are errors
# in these builds.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake -S . -B build/engine -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELKORA_WERROR=ON >/dev/null
cmake --build build/engine
ctest --test-dir build/engine --output-on-failure -j "$(nproc)"

.venv/bin/python -m pip install --quiet --no-build-isolation -C cmake.define.VELKORA_WERROR=ON .
# pytest exits non-zero when it collects no test, so an empty run fails too.
.venv/bin/python -m pytest -q tests/python
