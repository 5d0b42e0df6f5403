# Command line, start-up and the serving loop of the render_stream_ferrule program. Nothing
# here catches an error: each reaches the caller of main unchanged (a bundle fault's exit
# request included).
_USAGE = "usage: render_stream_ferrule render-stream <bundle> [--engine <dir|.engine>] [--threads N]"
_STDIN_CLOSED = "stdin closed — exiting"
# Seconds at least between two throughput ("rtf=") lines, counted from the READY line.
_RTF_LOG_S = 5.0


def main(argv):
    """Run the render host with an argument vector (program name first); returns the exit status."""
    bundle, engine, threads = "", None, 0
    i = 1  # argv[0] is the program's own name and is never examined
    while i < len(argv):
        a = argv[i]
        if a == "render-stream":
            i += 1
        elif a == "--engine" and i + 1 < len(argv):
            engine = argv[i + 1]
            i += 2
        elif a == "--threads" and i + 1 < len(argv):
            threads = int(argv[i + 1])  # CPython's int(): its accepted forms and error exactly
            i += 2
        else:
            if isinstance(a, str) and a and not a.startswith("-") and not bundle:
                bundle = a
            i += 1
    if not bundle:
        _elog(_USAGE)
        return 2
    return _run(bundle, engine, default_threads(1, threads))


def load_color_correct(bundle):
    """(ColorCorrect or None, "colour-correct: ..." report line) for a bundle path."""
    if not _color_enabled():
        return None, (f"{COLOR_LOG_PREFIX} DISABLED by {COLOR_ENV}=0 — the frames are the RAW model output and "
                      "will NOT match a live session's colours. This switch exists to isolate the renderer for "
                      "measurement; it is not a serving mode.")
    name, size = _member_size(bundle, [COLOR_MEMBER])
    if name is not None and size > _DOC_LIMIT:
        cc, why = None, _not_parsable(f"{size} bytes, more than any real {COLOR_MEMBER} ({_DOC_LIMIT})")
    else:
        _, data = _member_bytes(bundle, [COLOR_MEMBER])
        cc, why = parse_color_correct(data, f"{bundle}!{COLOR_MEMBER}")
    if cc is None:
        return None, (f"{COLOR_LOG_PREFIX} NOT APPLIED — {why}. The frames are the raw model output. A container "
                      "carries the correction only if its producer packed one, so this says nothing about whether "
                      "the identity HAS one; it is not an error and the render proceeds.")
    return cc, f"{COLOR_LOG_PREFIX} APPLIED — {cc.describe()}"


def _run(bundle, engine, threads):
    """Load the bundle and colour correction, build the chain and renderer, and serve."""
    _elog(f"warming up identity={bundle} threads={threads} ...")
    tfl_paths, nm, canon = load_bundle(bundle, engine)
    cc, color_report = load_color_correct(bundle)
    _elog(color_report)
    if len(tfl_paths) >= 2:
        capped = default_threads(len(tfl_paths), threads)
        if capped != threads:
            _elog(f"2-interpreter split: threads {threads} -> {capped} (<= cores/2)")
            threads = capped
    chain = LitertChain(tfl_paths, canon, threads)
    renderer = Renderer(chain, cc)
    return _serve(renderer, nm)


cdef _enlarge_output_pipe():
    """A steady chunk's records are about 29 MB; through the default 64 KiB pipe each chunk
    would cost hundreds of hand-offs between the host and its parent. When standard output is
    a pipe, ask for a larger one. Best effort: no byte on the stream changes."""
    import fcntl
    try:
        fd = _OUT.fileno()
        fcntl.fcntl(fd, fcntl.F_GETPIPE_SZ)
    except Exception:
        return  # not a pipe
    for size in (1 << 20, 1 << 18):
        try:
            fcntl.fcntl(fd, fcntl.F_SETPIPE_SZ, size)
            return
        except OSError:
            pass


cdef class _RecordSink:
    """Writes each record handed to it to one stream and counts them."""
    cdef object out
    cdef int64_t count

    def __cinit__(self, out):
        self.out = out

    def __call__(self, idx, rgb):
        _write_record(self.out, idx, rgb)
        self.count += 1


cdef int64_t _reply(renderer, Renderer own, _LeanChain lean, out, int rule) except -1:
    """The records of one request, written as they are rendered; returns how many. The
    module's own renderer hands each one over as soon as it exists (on a LitertChain, as
    soon as its frame is converted); any other renderer object, a subclass included, answers
    through its own list-returning method."""
    cdef _RecordSink sink = _RecordSink(out)
    if own is not None:
        own._render_while(rule, sink, lean)
        return sink.count
    for idx, rgb in (renderer.ready_chunks() if rule == _READY else renderer.flush_chunks()):
        sink(idx, rgb)
    return sink.count


def _serve(renderer, nm):
    """Announce READY and answer step requests until end of input (0) or a desync (1)."""
    # Runs on the main thread with the GIL held; the blocking reads and writes release it
    # inside the streams.
    cdef Renderer own = renderer if type(renderer) is Renderer else None
    cdef _LeanChain lean = _lean_chain_of(own.chain) if own is not None else None
    cdef unsigned char word_bytes[4]
    cdef uint32_t word
    cdef StepKind kind
    cdef float[::1] samples
    _enlarge_output_pipe()
    hello = {"fps": FPS, "width": FW, "height": FH, "sample_rate": SR, "color": color_descriptor(renderer.cc)}
    out = _OUT
    _out_write(out, ("READY " + json.dumps(hello, separators=(",", ":")) + "\n").encode("ascii"))
    _out_flush(out)
    _elog(f"ready {FW}x{FH} @{FPS}fps  model={nm}")
    last_rtf_log = time.monotonic()
    while True:
        if not _read_into(_IN, <char*>word_bytes, 4):
            _elog(_STDIN_CLOSED)
            return 0
        word = decode_u32le(word_bytes)
        kind = classify_step(word)
        if kind == STEP_FLUSH:
            out = _OUT
            _reply(renderer, own, lean, out, _FLUSH)
            # The end marker closes the reply; one flush delivers its records and the marker.
            _out_write(out, _record_word(-1))
            _out_flush(out)
            continue
        if kind == STEP_RESET:
            renderer.reset()
            continue
        if kind == STEP_DESYNC:
            _elog(f"bad step size {word} — protocol desync")
            return 1
        pcm = np.empty(word, np.float32)
        if word:
            samples = pcm
            if not _read_into(_IN, <char*>&samples[0], 4 * word):
                _elog(_STDIN_CLOSED)
                return 0
            samples = None
        pcm.setflags(write=False)
        renderer.feed(pcm)
        pcm = None  # the payload lives only until the renderer has stored it
        out = _OUT
        if _reply(renderer, own, lean, out, _READY):
            _out_flush(out)
        now = time.monotonic()
        if now - last_rtf_log > _RTF_LOG_S:
            rtf = renderer.rtf()
            if rtf is not None:
                _elog(rtf_line(rtf, renderer._c_n, renderer._c_wall).decode("ascii"))
                last_rtf_log = now
