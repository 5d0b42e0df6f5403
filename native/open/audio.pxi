# Audio input: PCM bytes, sample arrays, audio files and iterables of these, as 16 kHz PCM chunks.
