# Renderer: the chunk schedule, audio windows, presentation indices and chunk timing of one
# stream. The schedule arithmetic is core/schedule; every chunk goes through one loop,
# _render_while, whose sink receives the records.
cdef enum:
    _READY = 0  # render while the fed audio completes the next chunk
    _FLUSH = 1  # render the chunks that the fed audio still needs


cdef int64_t _chunk_index(ci) except? -1:
    """A chunk index from Python: an int within the schedule's range."""
    if not isinstance(ci, int):
        raise TypeError("chunk index must be an int")
    if not (-(1 << 62) < ci < (1 << 62) and valid_chunk_index(ci)):
        raise OverflowError("chunk index out of range")
    return ci


def _collect_into(list out):
    return lambda idx, rgb: out.append((idx, rgb))


cdef class Renderer:
    """The state of the render host's audio stream: it cuts fed audio into 1.6 s chunks, runs
    them through the chain and numbers the converted frames. Not thread-safe: the serving loop
    drives it from one thread, one request at a time."""
    cdef readonly object chain
    cdef readonly object cc
    cdef readonly object rgb_threads
    cdef readonly _SlidingPCM _pcm
    cdef readonly object buf
    cdef readonly int64_t buf_base
    cdef readonly int64_t fed_samples
    cdef readonly int64_t audio_compaction_samples
    cdef readonly int64_t ci
    cdef readonly object hist
    cdef readonly object prev_lat
    cdef readonly int64_t px_frame
    cdef readonly double _c_wall
    cdef readonly int64_t _c_n
    cdef object _scratch  # converted frames of one decoder batch, on the direct way only

    def __init__(self, chain, cc=None):
        self.chain = chain
        self.cc = cc
        self.rgb_threads = rgb_threads()
        self.reset()

    def reset(self):
        self._pcm = _SlidingPCM()
        self._sync_audio()
        self.ci = 0
        self.hist = self.chain.new_hist()
        self.prev_lat = None
        self.px_frame = 3
        self._c_wall = 0.0
        self._c_n = 0

    def feed(self, pcm):
        try:
            self._pcm.append(pcm)
        finally:
            self._sync_audio()  # the mirrors always describe the store as it now is

    def ready_chunks(self):
        out = []
        self._render_while(_READY, _collect_into(out), None)
        return out

    def flush_chunks(self):
        out = []
        self._render_while(_FLUSH, _collect_into(out), None)
        return out

    def rtf(self):
        if self._c_n == 0:
            return None
        return (self._c_wall / self._c_n) / (STEADY_PX / FPS)

    def _sync_audio(self):
        self.buf = self._pcm.live
        self.buf_base = self._pcm.base
        self.fed_samples = self._pcm.fed
        self.audio_compaction_samples = self._pcm.moved_samples

    @staticmethod
    def _need(ci):
        return need(_chunk_index(ci))

    def _window(self, ci):
        return self._window_of(_chunk_index(ci))

    def _process_chunk(self, ci):
        out = []
        self._chunk(_chunk_index(ci), _collect_into(out))
        return out

    def _trim_audio(self):
        try:
            self._pcm.discard_before(window_start(self.ci))
        finally:
            self._sync_audio()

    cdef int _render_while(self, int rule, sink, _LeanChain lean) except -1:
        """The one chunk loop: renders chunk after chunk while `rule` holds, handing each
        record to sink(idx, rgb), then advances the chunk index and trims the store. With
        `lean`, chunks go the program's direct way and each record is handed over as soon as
        its frame is converted."""
        cdef int64_t target = flush_chunk_count(self.fed_samples)
        while (self.fed_samples >= need(self.ci)) if rule == _READY else (self.ci < target):
            if lean is None:
                self._chunk(self.ci, sink)
            else:
                self._chunk_direct(self.ci, lean, sink)
            self.ci += 1
            self._trim_audio()
        return 0

    cdef _window_of(self, int64_t ci):
        cdef int64_t s0 = window_start(ci)
        cdef int64_t hi = min(need(ci), self.fed_samples)
        win = np.zeros(WIN_SAMPLES, np.float32)
        if hi > s0:
            if s0 < self.buf_base:
                raise RuntimeError("consumed audio context requested")
            src = self.buf[s0 - self.buf_base:hi - self.buf_base]
            if src.size != hi - s0:
                raise RuntimeError("retained audio shorter than the fed count")
            win[:hi - s0] = src
        return win

    cdef _chunk(self, int64_t ci, sink):
        """Renders chunk ci through the chain's own operations and hands its records to sink
        once all of its frames are converted. Changes neither ci nor the store."""
        t0 = time.perf_counter()
        cdef int64_t blk = latents(ci)
        cdef int64_t row = token_row(ci)
        tempo = tempo_wsola(self._window_of(ci))
        tempo *= 3.0
        chain = self.chain
        tok = chain.run_tok(chain.run_enc(tempo))
        lats = []
        for j in range(blk):
            lat = chain.run_step(self.hist, tok[row + j])
            chain.shift_hist(self.hist, lat)
            lats.append(lat)
        xs, n = build_dec_inputs(lats, blk, self.prev_lat)
        px = chain.run_dec_frames(xs, n)
        self.prev_lat = lats[blk - 1]
        u8 = px_to_rgb888_chunk(px, self.cc, self.rgb_threads)
        u8.setflags(write=False)  # every record is a view of this one buffer
        self._hand_over(ci, u8.reshape(n, FH * FW * 3), n, sink, t0)

    cdef _chunk_direct(self, int64_t ci, _LeanChain L, sink):
        """Chunk ci the direct way (see lean.pxi): the same records as _chunk, each handed to
        sink as soon as its frame is converted. The chunk's wall time leaves out the time the
        sink takes."""
        t0 = time.perf_counter()
        cdef double handing = 0.0
        cdef int64_t blk = latents(ci)
        cdef int64_t row = token_row(ci)
        cdef int64_t j, k, done, take, B, idx = self.px_frame
        cdef const float[::1] win = self._window_of(ci)
        cdef float* tempo = L.enc.input("args_0", c_TEMPO_SAMPLES)
        # The window is held here and the tensor is read only by the next invoke.
        with nogil:
            tempo_wsola_f32(&win[0], win.shape[0], 1.25, tempo)
            for k in range(c_TEMPO_SAMPLES):
                tempo[k] = tempo[k] * <float>3.0
        L.enc.invoke()
        memcpy(L.tok.input("args_0", L.feats), L.enc.result(L.feats), L.feats * 4)
        L.tok.invoke()
        cdef const float* tok = L.tok.result(14 * c_NA * c_CA)
        # The history lives in the step input tensor for the chunk's steps.
        cdef float[:, :, :, :, ::1] hist = self.hist
        cdef float* hist_t = L.step.input(L.hist_key, c_LC * c_CTX * c_PLANE)
        cdef float* atok = L.step.input(L.atok_key, c_NA * c_CA)
        cdef const float* step_out = L.step.result(c_LC * c_PLANE)
        cdef float[:, :, ::1] lat
        memcpy(hist_t, &hist[0, 0, 0, 0, 0], c_LC * c_CTX * c_PLANE * 4)
        lats = []
        for j in range(blk):
            memcpy(atok, tok + (row + j) * c_NA * c_CA, c_NA * c_CA * 4)
            L.step.invoke()
            lat = np.empty((LC, LH, LW), np.float32)  # kept beyond later steps
            memcpy(&lat[0, 0, 0], step_out, c_LC * c_PLANE * 4)
            shift_history(hist_t, &lat[0, 0, 0])
            lats.append(lat.base)
        memcpy(&hist[0, 0, 0, 0, 0], hist_t, c_LC * c_CTX * c_PLANE * 4)

        cdef vector[const float*] lat_ptrs
        for a in lats:
            lat = a
            lat_ptrs.push_back(&lat[0, 0, 0])
        cdef const float* prev = NULL
        if self.prev_lat is not None:
            lat = self.prev_lat
            prev = &lat[0, 0, 0]
        cdef long n = dec_input_count(blk, prev != NULL)
        cdef _Signature dec
        cdef float* dec_in
        cdef _Table table = _Table(self.cc)
        done = 0
        while done < n:
            B = 16 if n - done > 8 else 8
            take = min(n - done, B)
            dec = L.dec16 if B == 16 else L.dec8
            dec_in = dec.input("args_0", B * DEC_RECORD)
            # The latents are held in `lats` (and prev_lat); the tensor is ours until the invoke.
            with nogil:
                build_dec_input_rows(lat_ptrs.data(), blk, prev, done, take, B, dec_in)
            dec.invoke()
            idx, handing = self._convert_and_hand_over(
                dec.result(B * 3 * FRAME_PIXELS), take, table, ci == 0 and done == 0, idx, sink, handing)
            done += take
        self.prev_lat = lats[blk - 1]
        self.px_frame = idx
        self._c_wall += time.perf_counter() - t0 - handing
        self._c_n += 1

    cdef tuple _convert_and_hand_over(self, const float* planes, int64_t take, _Table table, bint stream_start,
                                      int64_t idx, sink, double handing):
        """Converts the first `take` decoded frames at planes and hands each to sink, the
        stream's first frame twice; on one thread frame by frame, else the batch on the pool."""
        cdef int64_t k, copies, nt = min(max(1, int(self.rgb_threads)), take)
        cdef vector[PlanarSource] src
        cdef vector[pair[size_t, size_t]] ranges
        cdef vector[size_t] stop
        cdef vector[string] failed
        cdef PlanarSource s
        cdef RgbPool* pool = NULL
        if self._scratch is None:
            self._scratch = np.empty((16, FRAME_BYTES), np.uint8)
        cdef uint8_t[:, ::1] out = self._scratch
        for k in range(take):
            s.base = <char*>(planes + k * 3 * FRAME_PIXELS)
            s.stride[0] = FRAME_PIXELS * 4
            s.stride[1] = FW * 4
            s.stride[2] = 4
            s.in_place = False
            src.push_back(s)
        if nt > 1:
            pool_obj = _rgb_pool(nt)  # held until every range has ended
            pool = (<_RgbPool>pool_obj).pool.get()
            ranges = split_ranges(take, nt)
            for k in range(<int64_t>ranges.size()):
                stop.push_back(ranges[k].second)
            # The workers read the output tensor and write the scratch rows, both held here.
            with nogil:
                failed = convert_ranges(pool, src, ranges, stop, table.get(), &out[0, 0], FRAME_BYTES)
            for k in range(<int64_t>failed.size()):
                if failed[k].size():
                    raise RuntimeError(failed[k].decode("utf-8", "replace"))
        for k in range(take):
            if nt <= 1:
                # The output tensor stays valid until the next invoke, after this batch; the
                # scratch row is ours until the sink has written it.
                with nogil:
                    convert_frame(src[k], table.get(), &out[0, 0])
            rgb = self._scratch[0 if nt <= 1 else k]
            copies = 1 + c_PRESENT_DELAY_FRAMES if (stream_start and k == 0) else 1
            for _ in range(copies):
                t = time.perf_counter()
                sink(idx, rgb)
                handing += time.perf_counter() - t
                idx += 1
        return idx, handing

    cdef _hand_over(self, int64_t ci, flat, int64_t n, sink, double t0):
        """Numbers the chunk's frames (the stream's first frame twice) and hands them to sink;
        px_frame and the chunk timing move only once every record is handed over."""
        cdef int64_t idx = self.px_frame
        cdef int64_t k, copies
        for k in range(n):
            rgb = flat[k]
            copies = 1 + c_PRESENT_DELAY_FRAMES if (ci == 0 and k == 0) else 1
            for _ in range(copies):
                sink(idx, rgb)
                idx += 1
        self.px_frame = idx
        self._c_wall += time.perf_counter() - t0
        self._c_n += 1


_defined_here("Renderer")
