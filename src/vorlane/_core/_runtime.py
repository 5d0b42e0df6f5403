"""`Runtime(fx)`: the runtime that runs the fixture `fx`."""
from ..unified_header import ENGINE_MARLOW2
from ._m2 import MarlowRuntime
from ._synthetic import SyntheticRuntime


def Runtime(fx):
    """The runtime of `fx.engine`: the render host program for marlow2, the synthetic engine
    otherwise."""
    if fx.engine == ENGINE_MARLOW2:
        return MarlowRuntime(fx)
    return SyntheticRuntime(fx)
