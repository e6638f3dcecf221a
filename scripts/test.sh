#!/usr/bin/env bash
# Builds everything and runs every test: the engine's GoogleTest suite
# (through ctest), then the Python module's pytest suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake -S . -B build/engine -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/engine
ctest --test-dir build/engine --output-on-failure -j "$(nproc)"

.venv/bin/python -m pip install --quiet --no-build-isolation .
status=0
.venv/bin/python -m pytest -q tests/python || status=$?
# A suite that collects no test yet is not a failure.
if [[ $status -ne 0 && $status -ne 5 ]]; then exit "$status"; fi
