/*
 * Converts samples between float and signed 16-bit, and drains a child program's standard output,
 * standard error and progress pipes in one poll loop so that none fills up. read_child_pipes
 * returns whenever the output buffer is full, a wait fails or times out, or every pipe has ended.
 * The caller then makes room and calls again with the same ChildPipes and tail length, because an
 * ended pipe is marked -1 in place.
 */
#include "pcm.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <poll.h>
#include <unistd.h>

namespace vorlane::pcm {
namespace {

template <typename T>
void convert(const T* src, std::size_t n, std::int16_t* dst) noexcept {
  const T lo = T(-1), hi = T(1), scale = T(32767);
  for (std::size_t i = 0; i < n; ++i) {
    const T x = src[i];
    // Comparisons with NaN are false: a NaN passes both clips and is caught here.
    const T c = x < lo ? lo : (x > hi ? hi : x);
    // The cast truncates toward zero: 0.5f gives 0.5 × 32767 = 16383.5, stored as 16383.
    dst[i] = c == c ? static_cast<std::int16_t>(c * scale) : std::int16_t(0);
  }
}

// One read of a pipe that poll reported ready: bytes read, 0 at its end, or -errno.
long read_some(int fd, char* dst, std::size_t room) noexcept {
  const ssize_t r = read(fd, dst, room);
  return r >= 0 ? static_cast<long>(r) : -static_cast<long>(errno);
}

// Appends data[0, n) to the tail[0, *len) that keeps the last `room` bytes.
void keep_tail(char* tail, std::size_t room, std::size_t* len, const char* data,
               std::size_t n) noexcept {
  // Here only the last `room` bytes of data survive and the old tail is dropped.
  if (n >= room) {
    std::memcpy(tail, data + (n - room), room);
    *len = room;
    return;
  }
  // For example, with room 8, *len 6 and n 4, kept is 4: the newest four old bytes move to the
  // front and the four new ones follow, giving *len 8.
  const std::size_t kept = *len + n > room ? room - n : *len;
  std::memmove(tail, tail + (*len - kept), kept);
  std::memcpy(tail + kept, data, n);
  *len = kept + n;
}

}  // namespace

void float_to_s16(const float* src, std::size_t n, std::int16_t* dst) noexcept {
  convert(src, n, dst);
}

void float_to_s16(const double* src, std::size_t n, std::int16_t* dst) noexcept {
  convert(src, n, dst);
}

void s16le_to_float(const unsigned char* src, std::size_t n, float* dst) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    // The bytes are joined low byte first and then cast, so FF FF gives -1 and then -1/32768.
    const auto v = static_cast<std::int16_t>(src[2 * i] | (src[2 * i + 1] << 8));
    dst[i] = static_cast<float>(v) * (1.0f / 32768.0f);
  }
}

int read_child_pipes(ChildPipes& pipes, char* out, std::size_t out_room, std::size_t* out_got,
                     char* err, std::size_t err_room, std::size_t* err_got, char* tail,
                     std::size_t tail_room, std::size_t* tail_len, int timeout_ms) noexcept {
  char scratch[4096];
  *out_got = *err_got = 0;
  while (pipes.out_fd >= 0 || pipes.err_fd >= 0 || pipes.progress_fd >= 0) {
    // This check comes before polling because a read with no room returns 0, which would mark
    // standard output as ended.
    if (pipes.out_fd >= 0 && *out_got == out_room) return 0;  // the caller makes more room
    pollfd fds[3];
    nfds_t n = 0;
    for (int fd : {pipes.out_fd, pipes.err_fd, pipes.progress_fd}) {
      if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
    }
    const int ready = poll(fds, n, timeout_ms);
    if (ready < 0) return errno;
    if (ready == 0) return ETIMEDOUT;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      long r;
      if (fds[i].fd == pipes.out_fd) {
        r = read_some(pipes.out_fd, out + *out_got, out_room - *out_got);
        if (r == 0) pipes.out_fd = -1;
        if (r > 0) *out_got += static_cast<std::size_t>(r);
      } else if (fds[i].fd == pipes.err_fd) {
        // Once err is full, further error output is read into scratch and dropped, so the child
        // never blocks writing it.
        const bool keep = *err_got < err_room;
        r = keep ? read_some(pipes.err_fd, err + *err_got, err_room - *err_got)
                 : read_some(pipes.err_fd, scratch, sizeof scratch);
        if (r == 0) pipes.err_fd = -1;
        if (r > 0 && keep) *err_got += static_cast<std::size_t>(r);
      } else {
        r = read_some(pipes.progress_fd, scratch, sizeof scratch);
        if (r == 0) pipes.progress_fd = -1;
        if (r > 0) keep_tail(tail, tail_room, tail_len, scratch, static_cast<std::size_t>(r));
      }
      // A read that would block is not an error, and the loop polls again.
      if (r == -EAGAIN) continue;
      if (r < 0) return static_cast<int>(-r);
    }
  }
  return 0;
}

}  // namespace vorlane::pcm
