#!/usr/bin/env bash
# Builds the engine tests and the Python module with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs the engine tests, then runs the pytest
# suite against the instrumented module: a normal interpreter with the
# sanitizer runtime preloaded, Python's own allocator swapped for malloc so
# that the objects the module creates and releases are checked too, and leak
# detection off (the interpreter keeps memory until exit by design). Any
# sanitizer report ends the run with a failure.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELKORA_SANITIZE=ON \
  -DVELKORA_WERROR=ON -DVELKORA_BUILD_BENCH=OFF -DVELKORA_BUILD_MODULE=ON \
  -DPython_EXECUTABLE="$ROOT/.venv/bin/python" >/dev/null
cmake --build build/sanitize

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  ctest --test-dir build/sanitize --output-on-failure -j "$(nproc)"

# The module tests: the instrumented Velkora comes first on the path, ahead of
# the one installed in .venv; child interpreters that tests start inherit all
# of this. pytest captures at the level of sys.stdout and sys.stderr only, so
# that a report written to standard error just before the process aborts is
# not lost in a capture file (inside the few tests that capture the file
# descriptors themselves it still is, but the run fails and the abort's
# traceback names the test). The test of exhausted memory runs in the normal
# stage only: the sanitizer's operator new ends the process when memory runs
# out instead of throwing std::bad_alloc, so MemoryError cannot happen here.
module_dir="$ROOT/build/sanitize/src/lib"
runtime=()
for lib in libasan.so libubsan.so; do runtime+=("$(g++ -print-file-name="$lib")"); done
export LD_PRELOAD="${runtime[*]}" PYTHONMALLOC=malloc PYTHONPATH="$module_dir" VELKORA_SANITIZED=1
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1
.venv/bin/python -c 'import sys, Velkora; sys.exit(not Velkora.__file__.startswith(sys.argv[1]))' \
  "$module_dir/" || { echo "the instrumented module is not the one imported" >&2; exit 1; }
.venv/bin/python -m pytest -q --capture=sys tests/python \
  --deselect tests/python/test_faults.py::test_exhausted_memory_raises_memory_error_and_the_interpreter_goes_on
