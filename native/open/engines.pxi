# Engine adapters behind an Avatar: the session engine and the fixture engine.
