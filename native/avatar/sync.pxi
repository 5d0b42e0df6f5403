# Synchronisation with the caller's audio sink: the reader of the seconds of voice it holds.

# Attributes that lead from a host's session object to the audio source that queues the voice.
_SINK_CHAIN = ("_avatar_runner", "av_sync", "_audio_source")


def _queued_reader(sink):
    """A callable without arguments that returns the seconds of audio queued at `sink` and not
    yet played; TypeError for a sink that offers none."""
    if callable(sink) and not hasattr(sink, "queued_duration"):
        return sink
    src = sink
    for name in _SINK_CHAIN:
        nxt = getattr(src, name, None)
        if nxt is not None:
            src = nxt
    if not hasattr(src, "queued_duration"):
        raise TypeError(
            "sync_to() needs the LiveKit plugin's AvatarSession (after start()), an "
            "AvatarRunner, its AVSynchronizer, an rtc.AudioSource or a function returning the "
            "seconds of audio queued; got " + type(sink).__name__)

    def queued():
        return src.queued_duration  # the live value, read at every call
    return queued


def _sync_to(self, sink) -> None:
    """Shows each picture when its voice starts playing out of `sink`.

    A publisher that queues the voice before it plays (the LiveKit plugin's audio source
    holds about 100 ms) while each picture goes out the moment it is taken shows the mouth
    ahead of the voice; with a sink set, each picture leaves the publisher together with its
    voice. Every frame of `run()` is then handed over in two parts: the voice at once, and
    the picture when that voice starts playing, which is read from the sink as it goes, so
    that it holds on a busy machine too.

    `sink` is what holds the voice before it plays: the plugin's `AvatarSession` after
    `start()`, a `livekit.agents` AvatarRunner, its AVSynchronizer, an `rtc.AudioSource`,
    or a function returning the seconds of audio queued and not yet played. None turns it
    off. Frames then come as a voice-only frame (`bgr_image` None) and a picture-only frame
    (`audio_chunk` None). A barge-in (`interrupt`) drops the pictures still waiting.
    """
    self._audio_queued = None if sink is None else _queued_reader(sink)
