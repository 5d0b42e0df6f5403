#!/usr/bin/env bash
# Runs the tests against the in-place build of dev/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${VORLANE_PY:-/work/venv/bin/python}
PYTHONPATH="$PWD/src${PYTHONPATH:+:$PYTHONPATH}" exec "$PY" -m pytest "$@"
