// Sample work of the open-and-render module: its audio input, and PCM for the engines.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::pcm {

// Float samples to signed 16-bit: each value is clipped to [-1, 1], scaled by 32767 in its own
// precision and truncated toward zero, so 1.0 gives 32767 and -1.0 gives -32767. Infinities clip
// to the ends of the range; NaN, for which the integer cast is undefined, gives 0.
void float_to_s16(const float* src, std::size_t n, std::int16_t* dst) noexcept;
void float_to_s16(const double* src, std::size_t n, std::int16_t* dst) noexcept;

// Signed 16-bit little-endian samples (2n bytes) to float, each divided by 32768: exact, in
// [-1, 1).
void s16le_to_float(const unsigned char* src, std::size_t n, float* dst) noexcept;

// The output pipes of a child program, read together so that none fills up and stalls the
// child: its standard output, its standard error and a progress report (ffmpeg's -progress). A
// descriptor becomes -1 once its pipe has ended (a progress_fd of -1: there is none); it is not
// closed here.
struct ChildPipes {
  int out_fd;
  int err_fd;
  int progress_fd;
};

// Reads the pipes, waiting for them as needed: standard output into out[0, out_room), standard
// error into err[0, err_room), what comes beyond err_room being read and dropped, and the progress
// report's last bytes into tail[0, *tail_len), at most tail_room of them (the latest are kept).
// Returns 0 once out is full (while standard output goes on) or every pipe has ended, EINTR when
// a signal interrupted a wait, ETIMEDOUT when a wait found nothing for timeout_ms milliseconds,
// and any other errno of poll or read. *out_got and *err_got count the bytes stored by this call.
int read_child_pipes(ChildPipes& pipes, char* out, std::size_t out_room, std::size_t* out_got,
                     char* err, std::size_t err_room, std::size_t* err_got, char* tail,
                     std::size_t tail_room, std::size_t* tail_len, int timeout_ms) noexcept;

}  // namespace vorlane::pcm
