#!/usr/bin/env bash
# In-place development build: compiles the native modules into build/dev and copies them
# next to their Python packages under src/, so that PYTHONPATH=src imports them.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${VORLANE_PY:-/work/venv/bin/python}
BUILD=${VORLANE_BUILD_DIR:-build/dev}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "${VORLANE_JOBS:-4}"
cp -f "$BUILD"/_ferrule*.so src/vorlane/_marlow2/
