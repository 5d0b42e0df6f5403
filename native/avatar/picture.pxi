# Blank pictures of the facade, over the C++ core.

from libc.stdint cimport uint8_t


cdef extern from "picture.h" namespace "vorlane_avatar" nogil:
    void blank_picture(uint8_t* pixels, size_t n)


cdef object _blank_picture(h, w):
    """A black uint8 picture of `h` rows of `w` pixels with 3 channels."""
    cdef uint8_t[::1] flat
    out = np.empty((h, w, 3), dtype=np.uint8)  # NumPy refuses negative sizes with its own error
    if out.size:
        flat = out.reshape(-1)
        # A picture is a few megabytes at most: filled without releasing the GIL, which would
        # cost the event loop a thread switch on the way back.
        blank_picture(&flat[0], <size_t>out.size)
    return out
