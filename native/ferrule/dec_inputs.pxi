# Decoder input records: the face of core/dec_inputs.


cdef _latent_planes(lat):
    """One latent as LC contiguous float32 planes; NumPy's reshape sees it first, so a latent of
    the wrong size fails with NumPy's own message."""
    return np.ascontiguousarray(np.reshape(lat, (LC, PLANE)), dtype=np.float32)


def build_dec_inputs(lats, blk, prev_lat):
    """Decoder inputs (n, 36, LH, LW) for the first blk latents, in display order, and n."""
    has_prev = prev_lat is not None
    # Every latent is fetched and checked in record order before anything is allocated, so
    # the first failing latent raises as it would while filling the records.
    held = []
    prev = None
    for j in range(blk):
        held.append(_latent_planes(lats[j]))
        if j == 0 and has_prev:
            prev = _latent_planes(prev_lat)
    cdef long count = len(held)
    cdef long n = dec_input_count(count, has_prev)
    xs = np.empty((n, 36, LH, LW), np.float32)
    cdef vector[const float*] src
    cdef const float[:, ::1] plane
    for a in held:
        plane = a
        src.push_back(&plane[0, 0])
    cdef const float* prev_data = NULL
    if prev is not None:
        plane = prev
        prev_data = &plane[0, 0]
    cdef float[:, :, :, ::1] out = xs
    if n:
        # Plain copies between arrays that this call holds (held, prev, xs).
        with nogil:
            build_dec_inputs_into(src.data(), count, prev_data, &out[0, 0, 0, 0])
    return xs, n
