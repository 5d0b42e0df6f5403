"""Shared fixtures: the render host module, the committed test bundles, the program, a
speech-like test signal, model descriptions of the synthetic engine and a capture of the
"vorlane" logger's warnings."""
import json
import logging
import sys
from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parent / "data"
BUNDLES = DATA / "bundles"
COMBINED = BUNDLES / "combined"  # combined_litert.tflite + canon.bin (the demo avatar)
SPLIT = BUNDLES / "split"  # shared-enc.tflite + identity.tflite + canon.bin
MODELS = DATA / "models"  # single-purpose models for chain edge cases


def program_cmd():
    """Command that starts the render_stream_ferrule program of the package under test."""
    script = Path(sys.executable).parent / "render_stream_ferrule"
    if script.exists():
        return [str(script)]
    # In-place development builds have no installed script: run the launcher module.
    return [sys.executable, "-m", "vorlane._marlow2._launcher"]


def speech(n, seed=0):
    """Deterministic speech-like test signal: noise bursts under a syllable-rate envelope."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / 16000.0
    env = np.clip(np.sin(2 * np.pi * 3.0 * t), 0.0, None) ** 2
    tone = 0.3 * np.sin(2 * np.pi * 180.0 * t) + 0.1 * rng.standard_normal(n)
    return (env * tone).astype(np.float32)


@pytest.fixture(scope="session")
def make_speech():
    """`speech(n, seed=0)` for tests outside this directory, where `conftest` is another module."""
    return speech


@pytest.fixture(scope="session")
def ferrule():
    from vorlane._marlow2 import _ferrule

    return _ferrule


@pytest.fixture(scope="session")
def combined_bundle():
    return COMBINED


@pytest.fixture(scope="session")
def split_bundle():
    return SPLIT


@pytest.fixture
def make_model(tmp_path):
    """Writes a model description of the synthetic engine and returns its path: a directory
    holding manifest.json with `as_dir`, else a lone .json file."""
    def make(engine="calder1", *, as_dir=False, name=None, **keys):
        text = json.dumps({"engine": engine, **keys})
        if as_dir:
            path = tmp_path / (name or f"{engine}-model")
            path.mkdir()
            (path / "manifest.json").write_text(text)
        else:
            path = tmp_path / (name or f"{engine}.json")
            path.write_text(text)
        return path
    return make


class Warnings(logging.Handler):
    """The warnings of the "vorlane" logger as (message, args) pairs, unformatted."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append((record.msg, record.args))


@pytest.fixture
def warnings_log():
    logger = logging.getLogger("vorlane")
    handler = Warnings()
    logger.addHandler(handler)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)
