#!/usr/bin/env bash
# Runs the tests against the in-place build of dev/build.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VORLANE_PY:-}" ]; then
  if [ -x .venv/bin/python ]; then VORLANE_PY=.venv/bin/python; else VORLANE_PY=python3; fi
fi
PYTHONPATH="$PWD/src${PYTHONPATH:+:$PYTHONPATH}" exec "$VORLANE_PY" -m pytest "$@"
