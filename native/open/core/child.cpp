#include "child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace vorlane::child {

namespace {

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

int start_reader(const char* const* argv, Child* child) noexcept {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return errno;
  if (pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    close_pair(out);
    return e;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int rc = posix_spawn_file_actions_init(&actions);
  if (rc == 0) {
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) posix_spawn_file_actions_destroy(&actions);
  }
  if (rc == 0) {
    // A process group of its own, out of the reach of the signals that a terminal or a
    // supervisor sends to this process's group: ffmpeg sets handlers of its own for SIGINT and
    // SIGTERM, also where this process inherited them ignored (a script's background job), and
    // would end the decoding at a Ctrl-C that this process goes on through. This process ends it
    // when a stop comes (kill_and_reap).
    rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr, 0);
    // dup2 clears close-on-exec on the copies: the child keeps exactly 0, 1 and 2.
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, err[1], 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Descriptors of this process opened without close-on-exec stay here too.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
    pid_t pid = -1;
    if (rc == 0) {
      rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char* const*>(argv),
                        environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0) {
      close(out[1]);
      close(err[1]);
      child->pid = static_cast<int>(pid);
      child->out_fd = out[0];
      child->err_fd = err[0];
      return 0;
    }
  }
  close_pair(out);
  close_pair(err);
  return rc;
}

int wait_exit(int pid, int timeout_ms, int* status) noexcept {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int raw = 0;
    const pid_t got = waitpid(pid, &raw, WNOHANG);
    if (got == pid) {
      *status = WIFSIGNALED(raw) ? -WTERMSIG(raw) : WEXITSTATUS(raw);
      return 0;
    }
    if (got < 0 && errno != EINTR) return errno;
    const auto now = Clock::now();
    if (now >= deadline) return ETIMEDOUT;
    // A child that has closed its output is exiting: the first pauses are short.
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

void kill_and_reap(int pid) noexcept {
  kill(pid, SIGKILL);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace vorlane::child
