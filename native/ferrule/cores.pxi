# The C++ cores of the render host, one extern block per header. They hold no Python object
# and may run without the GIL wherever they are declared nogil.
from libc.stdint cimport int32_t, int64_t, uint8_t, uint32_t, uint64_t
from libc.stddef cimport ptrdiff_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr, unique_ptr
from libcpp.optional cimport optional
from libcpp.pair cimport pair
from libcpp.string cimport string
from libcpp.vector cimport vector


cdef extern from "core/constants.h" namespace "ferrule" nogil:
    const long c_FH "ferrule::FH"
    const long c_FW "ferrule::FW"
    const long c_LC "ferrule::LC"
    const long c_TEMPO_SAMPLES "ferrule::TEMPO_SAMPLES"
    const long c_NA "ferrule::NA"
    const long c_CA "ferrule::CA"
    const long c_PLANE "ferrule::PLANE"
    const long c_CTX "ferrule::CTX"
    const long c_STEADY_PX "ferrule::STEADY_PX"
    const long c_FPS "ferrule::FPS"
    const long c_WIN_SAMPLES "ferrule::WIN_SAMPLES"
    const long c_PRESENT_DELAY_FRAMES "ferrule::PRESENT_DELAY_FRAMES"


cdef extern from "core/schedule.h" namespace "ferrule::sched" nogil:
    cbool valid_chunk_index(int64_t ci)
    int64_t window_start(int64_t ci)
    int64_t need(int64_t ci)
    int64_t latents(int64_t ci)
    int64_t token_row(int64_t ci)
    int64_t flush_chunk_count(int64_t fed)


cdef extern from "core/wire.h" namespace "ferrule" nogil:
    enum StepKind "ferrule::StepKind":
        STEP_FLUSH "ferrule::StepKind::Flush"
        STEP_RESET "ferrule::StepKind::Reset"
        STEP_AUDIO "ferrule::StepKind::Audio"
        STEP_DESYNC "ferrule::StepKind::Desync"
    StepKind classify_step(uint32_t word)
    uint32_t decode_u32le(const unsigned char* p)
    void encode_i32le(int32_t v, unsigned char* out)
    optional[int32_t] wire_index(long long idx)
    string rtf_line(double rtf, long long chunks, double wall)


cdef extern from "core/wsola.h" namespace "ferrule" nogil:
    void wsola_to_buf_n "ferrule::wsola_to_buf"(const double* inp, float* out, size_t n)
    void wsola_from_buf_n "ferrule::wsola_from_buf"(const double* inp, float* out, size_t n)
    size_t tempo_wsola_length(size_t n, double factor) except +
    void tempo_wsola_f64 "ferrule::tempo_wsola"(const double* x, size_t n, double factor, float* out) except +
    void tempo_wsola_f32 "ferrule::tempo_wsola"(const float* x, size_t n, double factor, float* out) except +


cdef extern from "core/color.h" namespace "ferrule" nogil:
    cdef cppclass ChannelTable:
        pass
    ChannelTable table_from_rows(const uint8_t* rows)
    ChannelTable gain_bias_table(const float* gain, const float* bias)
    void apply_table_interleaved(const uint8_t* inp, uint8_t* out, size_t pixels, const ChannelTable& table)
    string describe_lut(const ChannelTable& lut)


cdef extern from "core/rgb.h" namespace "ferrule" nogil:
    cdef cppclass PlanarSource:
        char* base
        ptrdiff_t stride[3]
        cbool in_place
    cdef cppclass ByteSpan:
        size_t lo, hi
    ByteSpan span_of(const void* base, const Py_ssize_t* shape, const Py_ssize_t* strides, int ndim, size_t itemsize)
    cbool layout_is_disjoint(const Py_ssize_t* shape, const Py_ssize_t* strides, int ndim, size_t itemsize)
    vector[cbool] overlapping_spans(const vector[ByteSpan]& spans) except +
    vector[pair[size_t, size_t]] split_ranges(size_t n, size_t workers) except +
    cdef cppclass RgbPool:
        RgbPool(size_t workers, const string& name_prefix) except +
        size_t size()
        cbool usable()
    vector[string] convert_ranges(RgbPool* pool, const vector[PlanarSource]& src,
                                  const vector[pair[size_t, size_t]]& ranges, const vector[size_t]& stop,
                                  const ChannelTable* table, uint8_t* out, ptrdiff_t frame_stride) except +
    void convert_frame(const PlanarSource& src, const ChannelTable* table, uint8_t* out)
    void c_reverse_channels "ferrule::reverse_channels"(uint8_t* px, size_t pixels)


cdef extern from "core/pcm_store.h" namespace "ferrule" nogil:
    cdef cppclass PcmCounters:
        int64_t live_samples, backing_bytes, peak_backing_bytes, input_samples_copied
        int64_t retained_samples_moved, aliased_samples_snapshotted, allocations, absolute_base, absolute_fed
    cdef cppclass SlidingPCM:
        SlidingPCM(int64_t minimum_capacity) except +
        void append(const void* data, size_t n, ptrdiff_t stride_bytes) except +
        void discard_before(int64_t absolute_sample) except +
        void allocate(int64_t capacity) except +
        PcmCounters counters()
        const shared_ptr[float]& storage()
        int64_t capacity()
        int64_t live_count()
        int64_t minimum_capacity, start, end, base, fed, appended_samples, moved_samples
        int64_t allocations, aliased_samples_snapshotted, peak_capacity


cdef extern from "core/dec_inputs.h" namespace "ferrule" nogil:
    const long DEC_RECORD "ferrule::DEC_RECORD"
    long dec_input_count(long blk, cbool has_prev)
    void build_dec_input_rows(const float* const* lats, long blk, const float* prev, long first, long count,
                              long rows, float* out)
    void build_dec_inputs_into "ferrule::build_dec_inputs"(const float* const* lats, long blk, const float* prev,
                                                           float* out)


cdef extern from "core/history.h" namespace "ferrule" nogil:
    void shift_history(float* hist, const float* lat)


cdef extern from "core/cpu.h" namespace "ferrule" nogil:
    cdef cppclass CpuSources:
        optional[long] machine
        optional[long] affinity
        string proc_cgroup
        string cgroup_root
    CpuSources real_cpu_sources()
    long effective_cpu_count_of "ferrule::effective_cpu_count"(const CpuSources& src)


cdef extern from "core/files.h" namespace "ferrule::bundle" nogil:
    cdef cppclass ImxEntry:
        string name
        uint64_t offset
        uint64_t size
    optional[vector[ImxEntry]] read_imx_toc(const string& path)
    bint starts_as_zip(const string& path)
    uint64_t clamp_span(uint64_t file_size, uint64_t offset, uint64_t size)


cdef extern from "core/cpuinfo.h" namespace "ferrule::bundle" nogil:
    cdef cppclass FlagsScan:
        int kind
        string line
    enum:
        FLAGS_FOUND "ferrule::bundle::FlagsScan::Found"
        FLAGS_BAD_TEXT "ferrule::bundle::FlagsScan::BadText"
    FlagsScan scan_flags_line(const string& path) except +
