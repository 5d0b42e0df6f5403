"""Fixtures of the open-and-render tests: the module, ffmpeg present or hidden."""
import shutil

import pytest


@pytest.fixture(scope="session")
def vopen():
    import vorlane._open

    return vorlane._open


@pytest.fixture
def ffmpeg():
    """The ffmpeg program is on the search path (the test is skipped where it is not)."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg program is not installed")


@pytest.fixture
def no_ffmpeg(monkeypatch, tmp_path):
    """A search path without the ffmpeg program: audio files are decoded with PyAV."""
    empty = tmp_path / "no-programs"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    return empty
