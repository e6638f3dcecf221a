#!/usr/bin/env bash
# Builds and installs the module, then runs the demo fit.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

.venv/bin/python -m pip install --quiet --no-build-isolation .
.venv/bin/python examples/quickstart.py "$@"
