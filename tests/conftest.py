"""Shared fixtures: the render host module, the committed test bundles and the program."""
import sys
from pathlib import Path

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
