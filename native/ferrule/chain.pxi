# LitertChain: the LiteRT signature runners of one bundle and its canonical latent.
_SIGS = ("enc", "tok14", "step", "dec16", "dec8")


def _owned_f32(out):
    """A float32 array that may be handed on and scaled in place: the runtime's own array when
    it owns its memory and is writeable, else a float32 copy."""
    if isinstance(out, np.ndarray) and out.flags.owndata and out.flags.writeable and out.dtype == np.float32:
        return out
    return np.array(out, dtype=np.float32)


def _bracketed(items):
    return "[" + ", ".join(f"'{s}'" for s in items) + "]"


def _dec_batch_size(rem):
    """Decoder batch for `rem` frames still to decode: 16 only while more than 8 remain."""
    return 16 if rem > 8 else 8


class LitertChain:
    """The LiteRT interpreters of one bundle's model files and the five runners of the neural
    chain. Not thread-safe: one thread drives it, as the renderer does."""

    def __init__(self, tflite_paths, canon, threads):
        # Imported here, not at module load: only building a chain needs LiteRT.
        from ai_edge_litert.interpreter import Interpreter
        if isinstance(tflite_paths, (str, bytes, os.PathLike)):
            tflite_paths = [tflite_paths]
        paths = list(tflite_paths)
        self._its = []
        runners = {}
        for p in paths:
            it = Interpreter(model_path=_path_text(p), num_threads=threads)
            it.allocate_tensors()
            self._its.append(it)
            for name in it.get_signature_list():
                if name not in runners:  # the first file that provides a signature wins
                    runners[name] = it.get_signature_runner(name)
        _release_staged(paths)
        missing = [s for s in _SIGS if s not in runners]
        if missing:
            raise RuntimeError(
                f"LiteRT chain missing signature(s) {_bracketed(missing)} across "
                f"{_bracketed([_path_text(p) for p in paths])} (have {_bracketed(sorted(runners))}); "
                "need combined_litert.tflite OR shared-enc.tflite + identity.tflite")
        self.enc = runners["enc"]
        self.tok = runners["tok14"]
        self.step = runners["step"]
        self.dec16 = runners["dec16"]
        self.dec8 = runners["dec8"]
        rank5 = [k for k, d in self.step.get_input_details().items() if len(d["shape"]) == 5]
        self._hist_key = rank5[0] if rank5 else "args_0"
        self._atok_key = "args_1" if self._hist_key == "args_0" else "args_0"
        # Always the chain's own copy, whatever the caller's array.
        self.canon = canon.reshape(LC, PLANE).astype(np.float32)

    def new_hist(self):
        """A new history (1, LC, CTX, LH, LW) with every slot holding the canonical latent."""
        h = np.empty((1, LC, CTX, LH, LW), np.float32)
        h.reshape(LC, CTX, PLANE)[...] = self.canon[:, None, :]
        return h

    @staticmethod
    def shift_hist(h, lat):
        """Advance the history in place: every slot moves one older, `lat` becomes the newest."""
        cdef float[:, :, :, :, ::1] hv
        cdef const float[:, :, ::1] lv
        lat3 = np.asarray(lat).reshape(LC, LH, LW)
        if (isinstance(h, np.ndarray) and h.dtype == np.float32 and h.flags.c_contiguous and h.flags.writeable
                and h.shape[1:] == (LC, CTX, LH, LW) and h.shape[0] >= 1 and not np.may_share_memory(lat3, h)):
            hv = h
            lv = np.ascontiguousarray(lat3, dtype=np.float32)
            shift_history(&hv[0, 0, 0, 0, 0], &lv[0, 0, 0])
            return
        # Any other history, or a latent inside it, follows NumPy's own assignment order.
        h[0, :, :-1] = h[0, :, 1:]
        h[0, :, -1] = lat3

    def run_enc(self, tempo):
        return self.enc(args_0=tempo.reshape(1, TEMPO_SAMPLES))["output_0"]

    def run_tok(self, feats):
        return self.tok(args_0=feats)["output_0"].reshape(14, NA, CA)

    def run_step(self, hist, atok):
        out = self.step(**{self._hist_key: hist, self._atok_key: atok.reshape(1, NA, CA)})["output_0"]
        # The renderer keeps every latent across later steps: never hand out the runtime's buffer.
        return _owned_f32(out).reshape(LC, LH, LW)

    def run_dec_frames(self, xs, n):
        """The n decoded frames of xs rows 0..n-1, each a (3, FH, FW) view of its batch's output."""
        frames = []
        done = 0
        while done < n:
            B = _dec_batch_size(n - done)
            take = min(n - done, B)
            if take == B:
                buf = np.ascontiguousarray(xs[done:done + B], dtype=np.float32)
            else:
                buf = np.zeros((B, 36, LH, LW), np.float32)
                buf[:take] = xs[done:done + take]
            out = _owned_f32((self.dec16 if B == 16 else self.dec8)(args_0=buf)["output_0"])
            frames.extend(out[i] for i in range(take))
            done += take
        return frames

    def run_dec_batch(self, xs, n):
        """The same frames as run_dec_frames, copied into one float32 array (n, 3, FH, FW)."""
        result = np.empty((max(n, 0), 3, FH, FW), np.float32)
        done = 0
        while done < n:
            B = _dec_batch_size(n - done)
            take = min(n - done, B)
            buf = np.zeros((B, 36, LH, LW), np.float32)
            buf[:take] = xs[done:done + take]
            result[done:done + take] = (self.dec16 if B == 16 else self.dec8)(args_0=buf)["output_0"][:take]
            done += take
        return result


def _path_text(p):
    """Text form of a model path: bytes are decoded with the file-system encoding."""
    return os.fsdecode(p) if isinstance(p, bytes) else str(p)
