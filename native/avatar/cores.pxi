# The C++ cores of the live facade, one extern block per header. They hold no Python object and
# may run without the GIL wherever they are declared nogil.
from libc.stdint cimport int16_t, uint64_t


cdef extern from "core/samples.h" namespace "vorlane::samples" nogil:
    void i16_to_f32(const int16_t* inp, float* out, size_t n, float scale)
    void div_f32(float* data, size_t n, float scale)
    void resample_linear[T](const T* inp, size_t n_in, T* out, size_t n_out)
    void f32_to_i16(const float* inp, int16_t* out, size_t n, float scale)
    void tick_audio(const float* pcm, size_t avail, int16_t* out, size_t spt, float scale)
    void silence_f32(float* out, size_t n)
    void silence_i16(int16_t* out, size_t n)
    struct ResampleRun:
        double src_rate
        double dst_rate
        uint64_t consumed
        uint64_t next
        float last
    size_t resample_run_count(const ResampleRun& run, size_t n_in, bint end)
    void resample_run(ResampleRun& run, const float* inp, size_t n_in, float* out, bint end)
