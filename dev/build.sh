#!/usr/bin/env bash
# In-place development build: compiles the native modules into .build/dev and copies them
# next to their Python packages under src/, so that PYTHONPATH=src imports them.
# VORLANE_PY picks the interpreter (default: .venv/bin/python when present, else python3); it
# needs the build requirements of pyproject.toml (cython, cython-cmake, ninja).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VORLANE_PY:-}" ]; then
  if [ -x .venv/bin/python ]; then VORLANE_PY=.venv/bin/python; else VORLANE_PY=python3; fi
fi
PY=$VORLANE_PY
BUILD=${VORLANE_BUILD_DIR:-.build/dev}
CYTHON_CMAKE=$("$PY" -c "import cython_cmake, os; print(os.path.join(os.path.dirname(cython_cmake.__file__), 'cmake'))")
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PY" \
  -DCMAKE_MODULE_PATH="$CYTHON_CMAKE" >/dev/null
cmake --build "$BUILD" -j "${VORLANE_JOBS:-4}"
if compgen -G "$BUILD/_ferrule.*.so" >/dev/null; then cp -f "$BUILD"/_ferrule.*.so src/vorlane/_marlow2/; fi
for m in _avatar _open _child; do
  if compgen -G "$BUILD/$m.*.so" >/dev/null; then cp -f "$BUILD"/$m.*.so src/vorlane/; fi
done
