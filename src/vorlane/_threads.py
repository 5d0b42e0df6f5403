"""Thread counts of the model families' native runtimes.

Provides `CALDER1`, the family of "calder1" models, and `default_threads(family)`: the
intra-op thread count a runtime of that family gets when the caller sets none, the processors
this process may run on, at most 4 (beyond that the synthetic engines gain nothing).
"""
import os

CALDER1 = "calder1"
_MAX_THREADS = 4


def default_threads(family):
    """The default intra-op thread count of `family`, at least 1."""
    return max(1, min(_MAX_THREADS, len(os.sched_getaffinity(0))))
