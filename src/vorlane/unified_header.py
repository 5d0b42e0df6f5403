"""Engine identifiers of the model families.

Provides `ENGINE_MARLOW2`, the identifier of the marlow-2 family (models run by the render host
program), and `is_v2_engine(engine_id)`, which tells whether an identifier belongs to the v2
family: "marlow2" and every identifier that begins "calder2". Engines of that family are told
the end of an utterance and then deliver its last ticks.
"""

ENGINE_MARLOW2 = "marlow2"


def is_v2_engine(engine_id) -> bool:
    """True for "marlow2" and for every identifier beginning "calder2"."""
    return isinstance(engine_id, str) and (
        engine_id == ENGINE_MARLOW2 or engine_id.startswith("calder2")
    )
