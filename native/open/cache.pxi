# The per-user avatar cache: content keys, unfolding and publication, holds, in-use probe, sweep.
