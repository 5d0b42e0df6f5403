#!/usr/bin/env bash
# Renders a short piece of synthetic speech with the demo avatar into out/demo.mp4.
# Installs what it needs: espeak-ng, ffmpeg (and venv support or a C++ compiler when missing)
# from the distribution, the package itself into .venv.
set -euo pipefail
cd "$(dirname "$0")/.."

missing=()
command -v espeak-ng >/dev/null || missing+=(espeak-ng)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
command -v c++ >/dev/null || missing+=(g++)
[ -x .venv/bin/python ] || python3 -c "import ensurepip, venv" 2>/dev/null || missing+=(python3-venv)
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
  echo "demo: installing ${missing[*]} with apt-get"
  # apt-get's own output, a screenful or more, goes to a log that is shown only when it fails.
  # Nothing may wait for an answer there unseen: no question is asked (noninteractive, -y).
  log=$(mktemp)
  if ! { $SUDO apt-get update -q && \
         $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"; } \
       >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "demo: apt-get failed; its whole output is in $log" >&2
    exit 1
  fi
  rm -f "$log"
fi

echo "demo: building the package and installing it into .venv (about a minute)"
[ -x .venv/bin/python ] || python3 -m venv .venv
.venv/bin/pip install --quiet .

mkdir -p out
# The demo avatar: a bundle whose decoder draws a face that opens its mouth with loudness.
rm -rf out/demo-avatar
cp -r tests/data/bundles/combined out/demo-avatar

echo "demo: speaking a sentence into out/speech.wav"
espeak-ng -v en-us -s 140 -w out/speech-espeak.wav \
  "Hello there. I am the demo avatar. Watch my mouth: it opens when I speak, and closes when I pause."
ffmpeg -v error -y -i out/speech-espeak.wav -ac 1 -ar 16000 -c:a pcm_s16le out/speech.wav

echo "demo: rendering out/demo.mp4"
.venv/bin/python -m vorlane render out/demo-avatar out/speech.wav out/demo.mp4
