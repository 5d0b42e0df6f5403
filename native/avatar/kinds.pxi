# Stream kinds: the v2 family and the paced m2 streams.


def _is_v2_stream(self) -> bool:
    """Whether the model's engine belongs to the v2 family."""
    from .unified_header import is_v2_engine

    return bool(is_v2_engine(getattr(self, "_engine_id", None)))


def _is_m2_stream(self) -> bool:
    """Whether this is a marlow-2 stream at the model's own picture size."""
    from .unified_header import ENGINE_MARLOW2

    return getattr(self, "_engine_id", None) == ENGINE_MARLOW2 and self._output_size is None
