#include "child.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Named here for C libraries whose headers predate them; the kernel's numbers are fixed.
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

namespace vorlane::child {

namespace {

constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD
// The child's stack, until it execs: its own frames and one path name.
constexpr std::size_t kStackBytes = 64 * 1024;
// What execvp searches where the environment has no PATH.
constexpr const char* kDefaultPath = "/bin:/usr/bin";

void close_pair(int fds[2]) {
  close(fds[0]);
  close(fds[1]);
}

// What the parent hands the child, and the child's answer. The child shares the parent's memory
// until it execs or exits (CLONE_VM), and the parent is suspended meanwhile (CLONE_VFORK), so
// the child reads and writes this in place.
struct Spawn {
  const char* file;
  char* const* argv;
  char* const* envp;
  const char* path;  // the search path, read by the parent: the child calls nothing that
                     // could take a lock of the C library
  int out_w;
  int err_w;
  sigset_t mask;  // the caller's signal mask, which the program starts with
  int error;      // why the program could not be started, or 0
};

// execvp's search for `file` on `path`, with nothing but system calls and the stack. Returns
// only when no program could be run, with errno saying why: EACCES when some candidate was
// refused, else what the last one met.
void exec_on_path(const Spawn& s) {
  if (std::strchr(s.file, '/') != nullptr) {
    execve(s.file, s.argv, s.envp);
    return;
  }
  const std::size_t len = std::strlen(s.file);
  bool refused = false;
  errno = ENOENT;
  char name[PATH_MAX];
  for (const char* dir = s.path;;) {
    const char* end = std::strchr(dir, ':');
    if (end == nullptr) end = dir + std::strlen(dir);
    const std::size_t dlen = static_cast<std::size_t>(end - dir);
    if (len > 0 && dlen + len + 2 <= sizeof name) {
      std::memcpy(name, dir, dlen);
      std::size_t n = dlen;
      if (n > 0) name[n++] = '/';  // an empty element is the current directory
      std::memcpy(name + n, s.file, len + 1);
      execve(name, s.argv, s.envp);
      switch (errno) {
        case EACCES:
          refused = true;
          break;
        case ENOENT: case ENOTDIR: case ESTALE: case ENODEV: case ETIMEDOUT: case ELOOP:
        case ENAMETOOLONG:
          break;  // not there, or not reachable: the next directory may have it
        default:
          return;  // it is there and cannot run
      }
    }
    if (*end == '\0') break;
    dir = end + 1;
  }
  if (refused) errno = EACCES;
}

// A descriptor of `fd` numbered 3 or above (`fd` itself when it is), so that placing 0, 1 and 2
// cannot close it; -1 on failure.
int above_std(int fd) {
  return fd > 2 ? fd : fcntl(fd, F_DUPFD, 3);
}

// The child, between clone and exec. It runs on its own stack in the parent's memory, with
// every signal blocked: it calls system calls only.
int run_child(void* arg) {
  Spawn& s = *static_cast<Spawn*>(arg);
  // Caught signals go back to their defaults before any is let through: a handler of the
  // parent must never run here, in the parent's memory. Ignored ones stay ignored, as they
  // would through exec.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    if (sigaction(sig, nullptr, &sa) != 0) continue;  // the C library's own, or none
    if (sa.sa_handler == SIG_IGN || sa.sa_handler == SIG_DFL) continue;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_DFL;
    sigaction(sig, &sa, nullptr);
  }
  // A caller with 0, 1 or 2 closed may have been given them for the pipes: they are moved up
  // first. dup2 clears close-on-exec on the copies, so the program keeps exactly 0, 1 and 2.
  const int out_w = above_std(s.out_w);
  const int err_w = above_std(s.err_w);
  // Without close-on-exec: where 0 was free, /dev/null is opened as 0 and stays.
  const int null = open("/dev/null", O_RDONLY);
  if (out_w < 0 || err_w < 0 || null < 0 || dup2(null, 0) < 0 || dup2(out_w, 1) < 0 ||
      dup2(err_w, 2) < 0) {
    s.error = errno;
    _exit(127);
  }
  // A process group of its own, out of the reach of the signals that a terminal or a
  // supervisor sends to this process's group: ffmpeg sets handlers of its own for SIGINT and
  // SIGTERM, also where this process inherited them ignored (a script's background job), and
  // would end the decoding at a Ctrl-C that this process goes on through. This process ends it
  // when a stop comes (kill_and_reap).
  if (setpgid(0, 0) != 0) {
    s.error = errno;
    _exit(127);
  }
  // Descriptors of this process opened without close-on-exec stay here too.
  if (syscall(SYS_close_range, 3u, ~0u, 0u) != 0) {
    struct rlimit lim;
    const long top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur) : 65536;
    for (long fd = 3; fd < top; ++fd) close(static_cast<int>(fd));
  }
  pthread_sigmask(SIG_SETMASK, &s.mask, nullptr);
  exec_on_path(s);
  s.error = errno != 0 ? errno : ENOEXEC;
  _exit(127);
}

// Waits until the process of `pidfd` has ended, or up to timeout_ms milliseconds (-1: no
// limit). Returns 0 once it has ended, ETIMEDOUT, or the errno of the wait.
int await_end(int pidfd, int timeout_ms) {
  pollfd fd = {pidfd, POLLIN, 0};
  const int ready = poll(&fd, 1, timeout_ms);
  if (ready < 0) return errno;
  return ready == 0 ? ETIMEDOUT : 0;
}

// Reaps the ended process of `pidfd`: 0 with *status, ECHILD when it was reaped elsewhere, or
// the errno of the wait.
int reap(int pidfd, int* status) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0) break;
    if (errno != EINTR) return errno;
  }
  if (info.si_pid == 0) return EAGAIN;  // not waitable yet: the caller waits again
  *status = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return 0;
}

// Waits for the process of `pidfd` to end, whatever signals interrupt the wait, and reaps it
// unless someone else has.
void await_and_reap(int pidfd) {
  int status;
  for (;;) {
    const int rc = await_end(pidfd, -1);
    if (rc != 0 && rc != EINTR) return;
    if (rc == 0 && reap(pidfd, &status) != EAGAIN) return;
  }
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
  void* stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int e = errno;
    close_pair(out);
    close_pair(err);
    return e;
  }
  const char* path = std::getenv("PATH");
  Spawn s = {argv[0], const_cast<char* const*>(argv), environ, path ? path : kDefaultPath,
             out[1], err[1], {}, 0};
  // Every signal is blocked from before the clone until the child has reset its handlers: none
  // can run a handler of this process in the child. (The mask is this thread's alone.)
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &s.mask);
  // CLONE_VFORK: this thread goes on once the child has exec'd or exited, so its stack is free
  // again and s.error says how the start went. CLONE_PIDFD: the pidfd exists from the child's
  // first instant, before it could end and be reaped by anyone.
  int pidfd = -1;
  const int pid = clone(run_child, static_cast<char*>(stack) + kStackBytes,
                        CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &s, &pidfd);
  const int clone_error = errno;
  pthread_sigmask(SIG_SETMASK, &s.mask, nullptr);
  munmap(stack, kStackBytes);
  close(out[1]);
  close(err[1]);
  int rc = pid < 0 ? clone_error : s.error;
  if (pid >= 0 && pidfd < 0) rc = ENOSYS;  // a kernel without pidfds ignores CLONE_PIDFD
  if (rc == 0) {
    child->pidfd = pidfd;
    child->out_fd = out[0];
    child->err_fd = err[0];
    return 0;
  }
  close(out[0]);
  close(err[0]);
  if (pid >= 0) {
    if (pidfd >= 0) {
      await_and_reap(pidfd);  // it has exited already, with status 127
      close(pidfd);
    } else {
      // Held by its pid alone, it is waited for and never signalled: it ends at its first
      // write, its pipes being closed.
      int raw;
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
    }
  }
  return rc;
}

int wait_exit(int pidfd, int timeout_ms, int* status) noexcept {
  int rc = await_end(pidfd, timeout_ms);
  if (rc != 0) return rc;
  // Ended: waitable at once, or within moments (a pidfd reads as ended once the last thread
  // has exited, a hair before the parent is told).
  while ((rc = reap(pidfd, status)) == EAGAIN) {
    sched_yield();
  }
  return rc;
}

void kill_and_reap(int pidfd) noexcept {
  syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u);  // ESRCH: it has ended already
  await_and_reap(pidfd);
}

}  // namespace vorlane::child
