"""Fixtures of the live-facade tests: model descriptions of the synthetic engine, and a log
capture of the "vorlane" logger."""
import json
import logging

import pytest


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
