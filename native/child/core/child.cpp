#include "child.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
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
#include <system_error>
#include <thread>
#include <time.h>

#if defined(__SANITIZE_ADDRESS__)
#define VORLANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VORLANE_ASAN 1
#endif
#endif
#ifdef VORLANE_ASAN
#include <sanitizer/asan_interface.h>
#endif

// Named here for C libraries whose headers predate them; the kernel's numbers are fixed.
#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef SYS_pidfd_send_signal
#define SYS_pidfd_send_signal 424
#endif
#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_close_range
#define SYS_close_range 436
#endif

// How a child starts.
//
// The caller never waits for the program to run: a child stopped between its creation and its
// exec (a SIGSTOP, a frozen cgroup, a starved machine) would hold it there. The child is made by
// a thread of its own, the spawner, with clone(CLONE_VM | CLONE_VFORK): no copy of this
// process's memory or page tables, however large the process, and the spawner is suspended
// until the child has exec'd or exited, so that the child may use the spawner's memory (its
// own stack, the argument arrays) until then. The caller gets the pipes at once and goes on.
//
// The child's exit signal is 0 until its exec (which makes it SIGCHLD, as for every program):
// a child that dies before its program runs is never reaped by the kernel where SIGCHLD is
// ignored, nor by a waitpid(-1) elsewhere in the process, which leaves such "clone" children
// alone. So until its exec its pid is this process's to signal and to reap, and the spawner
// reaps it (its status is then known: a start that failed, or was abandoned, always ends here).
//
// Abandoning a start (`kill` while it is under way) must kill a child that may be anywhere
// between its creation and its program's first instruction, without waiting for the spawner:
// - The child is held from its first instant: clone with CLONE_PIDFD makes the kernel write
//   the pidfd into `pidfd_slot_`, and where CLONE_PIDFD is refused clone with
//   CLONE_PARENT_SETTID writes the pid into `pid_slot_`, in this process's memory, before the
//   child first runs (the two cannot go together in one clone call). The child writes its pid
//   into `pid_slot_` too, first thing, for a kill by pid where only the pidfd was written.
// - The abandoner sets `abandoned_`, then reads the slots (both sequentially consistent); the
//   child reads `abandoned_` as its last step before exec, and exits if it is set.
//   * Abandoned before the kernel wrote a slot (the spawner has not reached clone, or is
//     in it): the write, and so the child's first run, comes after the flag was set, so the
//     child sees the flag and never runs the program; the spawner, which checks the flag
//     before clone too, finds it and reaps the child.
//   * Abandoned once a slot is written: the child exists and is killed now, through the
//     pidfd, or by the pid (the pid still names it: before its exec it cannot be reaped by
//     anyone but the spawner, which reaps only with the lock that the abandoner holds; after
//     its exec, the kill by pid is sent only while a look shows it has not ended).
//     A child that is stopped or frozen before its first instruction is killed all the same.
//   * Abandoned as the child execs (it read the flag unset just before): it is killed like any
//     other, the program it runs included, and the spawner, finding the flag once clone
//     returns, kills it again (a signal to a child that has ended does nothing) and reaps it.
// Whatever the spawner finds once clone returns, it decides under the lock: the child runs
// (the caller's from then on), or it never ran its program or was abandoned (the spawner's
// to kill and reap, outside the lock, so that no kill ever waits for that reap).

namespace vorlane::child {

namespace {

constexpr idtype_t kByPidfd = static_cast<idtype_t>(3);  // P_PIDFD
// The child's stack, until it execs: its own frames and one path name.
constexpr std::size_t kStackBytes = 64 * 1024;
// How long a wait without a pidfd sleeps between looks, at most.
constexpr int kLookPauseMaxUs = 20000;

// Whether `err` says that a pidfd call is not granted here: refused by a seccomp profile
// (EPERM, ENOSYS), or unknown to an old kernel (ENOSYS, EINVAL).
bool refused(int err) {
  return err == EPERM || err == ENOSYS || err == EINVAL;
}

void close_all(const std::vector<int>& fds) {
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace

// What the spawner hands the child, which shares its memory until it execs or exits.
struct Launch {
  Command cmd;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> ends;   // the child's end of each of its descriptors, -1 for /dev/null
  std::vector<int> moved;  // room for the child's copies of `ends` out of the way of 0..n-1
  sigset_t mask;           // the caller's signal mask, which the program starts with
  void* stack = MAP_FAILED;
  std::atomic<bool>* abandoned = nullptr;
  pid_t* pid_slot = nullptr;
  int error = 0;  // written by the child: why the program could not be run

  ~Launch() {
    close_all(ends);
    if (stack != MAP_FAILED) munmap(stack, kStackBytes);
  }
};

namespace {

// execvp's search for the program on the search path, with nothing but system calls and the
// stack. Returns only when no program could be run, with errno saying why: EACCES when some
// candidate was refused, else what the last one met.
void exec_on_path(const Launch& s) {
  const char* file = s.argv[0];
  if (std::strchr(file, '/') != nullptr) {
    execve(file, s.argv.data(), s.envp.data());
    return;
  }
  const std::size_t len = std::strlen(file);
  bool refused_one = false;
  errno = ENOENT;
  char name[PATH_MAX];
  for (const char* dir = s.cmd.path.c_str();;) {
    const char* end = std::strchr(dir, ':');
    if (end == nullptr) end = dir + std::strlen(dir);
    const std::size_t dlen = static_cast<std::size_t>(end - dir);
    if (len > 0 && dlen + len + 2 <= sizeof name) {
      std::memcpy(name, dir, dlen);
      std::size_t n = dlen;
      if (n > 0) name[n++] = '/';  // an empty element is the current directory
      std::memcpy(name + n, file, len + 1);
      execve(name, s.argv.data(), s.envp.data());
      switch (errno) {
        case EACCES:
          refused_one = true;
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
  if (refused_one) errno = EACCES;
}

[[noreturn]] void fail_child(Launch& s) {
  s.error = errno != 0 ? errno : ENOEXEC;
  _exit(127);
}

// The child, between clone and exec. It runs on its own stack in the spawner's memory, with
// every signal blocked (the spawner's mask): it calls system calls only.
int run_child(void* arg) {
  Launch& s = *static_cast<Launch*>(arg);
  __atomic_store_n(s.pid_slot, static_cast<pid_t>(syscall(SYS_getpid)), __ATOMIC_SEQ_CST);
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
  // Every end is first moved out of the way of the descriptors it is placed on (a caller with
  // 0, 1 or 2 closed may have been given them for the pipes); dup2 clears close-on-exec on the
  // copies, so the program keeps exactly the descriptors 0 to n - 1.
  const int n = static_cast<int>(s.ends.size());
  int null = -1;
  for (int i = 0; i < n; ++i) {
    int fd = s.ends[i];
    if (fd < 0) {
      if (null < 0) {
        null = open("/dev/null", O_RDWR);
        if (null >= 0 && null < n) null = fcntl(null, F_DUPFD, n);
        if (null < 0) fail_child(s);
      }
      fd = null;
    } else if (fd < n) {
      fd = fcntl(fd, F_DUPFD, n);
      if (fd < 0) fail_child(s);
    }
    s.moved[i] = fd;
  }
  for (int i = 0; i < n; ++i) {
    if (dup2(s.moved[i], i) < 0) fail_child(s);
  }
  // A process group of its own keeps it out of the reach of the signals that a terminal or a
  // supervisor sends to this process's group.
  if (s.cmd.new_group && setpgid(0, 0) != 0) fail_child(s);
  // Descriptors of this process opened without close-on-exec stay here too.
  if (syscall(SYS_close_range, static_cast<unsigned>(n), ~0u, 0u) != 0) {
    struct rlimit lim;
    const long top = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                         ? static_cast<long>(lim.rlim_cur) : 65536;
    for (long fd = n; fd < top; ++fd) close(static_cast<int>(fd));
  }
  // The last step before the program: an abandoned start never runs it (see above), and ends
  // as the child it is: killed.
  if (s.abandoned->load(std::memory_order_seq_cst)) {
    syscall(SYS_kill, syscall(SYS_getpid), SIGKILL);
    _exit(127);
  }
  pthread_sigmask(SIG_SETMASK, &s.mask, nullptr);
  exec_on_path(s);
  fail_child(s);
}

// The pid of the process of `pidfd`, from its fdinfo; 0 where it cannot be read.
pid_t pid_of(int pidfd) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/self/fdinfo/%d", pidfd);
  const int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  const char* at = std::strstr(text, "\nPid:");
  if (at == nullptr) return 0;
  const long pid = std::strtol(at + 5, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

// The status of `info` as a subprocess return code.
int return_code(const siginfo_t& info) {
  return info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
}

// Reaps a child that has ended or is about to (killed, or exiting), waiting as long as that
// takes: 0 with *status, or ECHILD when it was reaped elsewhere. Only for a thread that may
// wait, with every signal blocked.
int reap_blocking(pid_t pid, int pidfd, int* status) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc = -1;
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    while ((rc = waitid(kByPidfd, static_cast<id_t>(pidfd), &info, WEXITED | __WALL)) < 0 &&
           errno == EINTR) {
    }
    if (rc < 0 && !refused(errno)) return errno;
  }
  if (rc < 0) {
    while ((rc = waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | __WALL)) < 0 &&
           errno == EINTR) {
    }
    if (rc < 0) return errno;
  }
  *status = return_code(info);
  return 0;
}

// Blocks every signal on this thread while it lives, and gives the mask back at its end: a
// thread made meanwhile starts with every signal blocked.
class AllBlocked {
 public:
  AllBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old_);
  }
  ~AllBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  const sigset_t& old() const { return old_; }

 private:
  sigset_t old_;
};

}  // namespace

int Child::begin(Command cmd, std::shared_ptr<Child>* out, std::vector<int>* parent_fds)
    noexcept {
  std::vector<int> parents;
  try {
    auto launch = std::make_unique<Launch>();
    std::shared_ptr<Child> child(new Child());
    for (Stream stream : cmd.fds) {
      int ends[2] = {-1, -1};
      if (stream != Stream::kNull && pipe2(ends, O_CLOEXEC) != 0) {
        const int e = errno;
        close_all(parents);
        return e;  // `launch` closes the child's ends made so far
      }
      // ends[0] is the reading end
      const bool to_child = stream == Stream::kToChild;
      launch->ends.push_back(stream == Stream::kNull ? -1 : to_child ? ends[0] : ends[1]);
      parents.push_back(stream == Stream::kNull ? -1 : to_child ? ends[1] : ends[0]);
    }
    launch->moved.assign(launch->ends.size(), -1);
    launch->stack = mmap(nullptr, kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (launch->stack == MAP_FAILED) {
      const int e = errno;
      close_all(parents);
      return e;
    }
    launch->cmd = std::move(cmd);
    for (std::string& a : launch->cmd.argv) launch->argv.push_back(a.data());
    launch->argv.push_back(nullptr);
    for (std::string& e : launch->cmd.env) launch->envp.push_back(e.data());
    launch->envp.push_back(nullptr);
    launch->abandoned = &child->abandoned_;
    launch->pid_slot = &child->pid_slot_;
    {
      // The spawner, and so the child, starts with every signal blocked: no handler of this
      // process can run in the child before it has reset them. The program gets the caller's
      // mask back.
      AllBlocked blocked;
      launch->mask = blocked.old();
      std::thread(&Child::spawn, child, launch.get()).detach();
    }
    launch.release();  // the spawner's now
    *out = std::move(child);
    *parent_fds = std::move(parents);
    return 0;
  } catch (const std::system_error& e) {
    close_all(parents);
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  } catch (...) {
    close_all(parents);
    return ENOMEM;
  }
}

void Child::spawn(std::shared_ptr<Child> self, Launch* raw) noexcept {
  std::unique_ptr<Launch> launch(raw);
  Launch& s = *launch;
  char* top = static_cast<char*>(s.stack) + kStackBytes;
  // Exit signal 0 (no SIGCHLD in the flags): see above.
  constexpr int kFlags = CLONE_VM | CLONE_VFORK;
  pid_t pid = -1;
  int clone_error = 0;  // 0 with no pid: abandoned before it was made
  if (!self->abandoned_.load(std::memory_order_seq_cst)) {
    pid = clone(run_child, top, kFlags | CLONE_PIDFD, &s, &self->pidfd_slot_);
    clone_error = errno;
    if (pid < 0 && refused(clone_error)) {
      pid = clone(run_child, top, kFlags | CLONE_PARENT_SETTID, &s, &self->pid_slot_);
      clone_error = errno;
    }
  }
#ifdef VORLANE_ASAN
  // The child's frames never returned, so their poison would outlive the stack, and memory
  // mapped there later would read as a stack overflow.
  ASAN_UNPOISON_MEMORY_REGION(s.stack, kStackBytes);
#endif
  munmap(s.stack, kStackBytes);
  s.stack = MAP_FAILED;
  close_all(s.ends);
  s.ends.clear();
  // Where the kernel ignores CLONE_PIDFD (older than 5.2) the slot stays -1.
  int pidfd = pid > 0 ? __atomic_load_n(&self->pidfd_slot_, __ATOMIC_SEQ_CST) : -1;
  std::unique_lock<std::mutex> lk(self->mu_);
  if (pid < 0) {
    // Abandoned before it was made, it counts as killed.
    self->start_error_ = clone_error;
    self->status_ = -SIGKILL;
    self->status_known_ = clone_error == 0;
    self->state_ = State::kEnded;
    self->settled_.notify_all();
    return;
  }
  self->pid_ = pid;
  self->pidfd_ = pidfd;
  if (s.error == 0 && !self->abandoned_.load(std::memory_order_seq_cst)) {
    if (pidfd < 0) {
      // Held by a pidfd from here on where the kernel grants one. The program may have ended
      // already: a pidfd of a process that is not this one's child is no use.
      pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
      siginfo_t info;
      if (pidfd >= 0 && waitid(kByPidfd, static_cast<id_t>(pidfd), &info,
                               WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 &&
          errno == ECHILD) {
        close(pidfd);
        pidfd = -1;
      }
      self->pidfd_ = pidfd;
    }
    self->state_ = State::kRunning;
    self->settled_.notify_all();
    return;
  }
  // It never ran its program, or it was abandoned: it is killed (it may run the program) and
  // reaped here, outside the lock.
  self->state_ = State::kSettling;
  if (s.error == 0) self->kill_by(pid, pidfd);
  lk.unlock();
  int status = 0;
  const int rc = reap_blocking(pid, pidfd, &status);
  lk.lock();
  self->start_error_ = s.error;
  self->status_ = status;
  self->status_known_ = rc == 0;
  self->state_ = State::kEnded;
  self->settled_.notify_all();
}

Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
}

bool Child::own() const noexcept {
  // A holder copied into a child made with fork names a child of another process.
  return ::getpid() == owner_;
}

pid_t Child::pid() const noexcept {
  if (own()) {
    std::lock_guard<std::mutex> lk(mu_);
    if (pid_ != 0) return pid_;
  } else if (pid_ != 0) {
    return pid_;
  }
  return __atomic_load_n(&pid_slot_, __ATOMIC_SEQ_CST);
}

int Child::start_error() const noexcept {
  if (!own()) return 0;
  std::lock_guard<std::mutex> lk(mu_);
  return state_ == State::kEnded ? start_error_ : 0;
}

Look Child::look_locked(int* status) noexcept {
  if (state_ == State::kStarting || state_ == State::kSettling) return kAlive;
  if (state_ == State::kEnded) {
    if (!status_known_) return kLost;
    *status = status_;
    return kEnded;
  }
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  int rc = -1;
  if (pidfd_ >= 0 && !pidfd_wait_refused_) {
    while ((rc = waitid(kByPidfd, static_cast<id_t>(pidfd_), &info,
                        WEXITED | WNOHANG | __WALL)) < 0 && errno == EINTR) {
    }
    if (rc < 0 && refused(errno)) pidfd_wait_refused_ = true;
  }
  if (pidfd_ < 0 || pidfd_wait_refused_) {
    if (pidfd_ >= 0) {
      // The pidfd still tells whether it has ended: its pid is looked at only once it has,
      // which a zombie keeps until it is reaped.
      pollfd p = {pidfd_, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) return kAlive;
    }
    while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | __WALL)) < 0
           && errno == EINTR) {
    }
  }
  if (rc == 0 && info.si_pid == 0) return kAlive;
  state_ = State::kEnded;
  if (rc != 0) return kLost;  // ECHILD: reaped elsewhere, by the kernel or other code
  status_ = return_code(info);
  status_known_ = true;
  *status = status_;
  return kEnded;
}

Look Child::wait(int timeout_ms, int* status) noexcept {
  if (!own()) return kLost;
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  std::unique_lock<std::mutex> lk(mu_);
  while (state_ == State::kStarting || state_ == State::kSettling) {
    if (timeout_ms < 0) {
      settled_.wait(lk);
    } else if (settled_.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (state_ == State::kStarting || state_ == State::kSettling) return kAlive;
    }
  }
  int pause_us = 500;
  for (;;) {
    const Look look = look_locked(status);
    if (look != kAlive) return look;
    int left_ms = -1;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now()).count();
      if (left <= 0) return kAlive;
      left_ms = static_cast<int>(left);
    }
    const int pidfd = pidfd_;  // open until the destructor
    lk.unlock();
    if (pidfd >= 0) {
      pollfd p = {pidfd, POLLIN, 0};
      if (poll(&p, 1, left_ms) < 0 && errno == EINTR) return kInterrupted;
    } else {
      // Without a pidfd it is looked at every few milliseconds, as Popen's wait does.
      int us = pause_us;
      if (left_ms >= 0 && left_ms * 1000 < us) us = left_ms * 1000;
      timespec ts = {0, static_cast<long>(us) * 1000};
      if (nanosleep(&ts, nullptr) != 0 && errno == EINTR) return kInterrupted;
      pause_us = pause_us * 2 > kLookPauseMaxUs ? kLookPauseMaxUs : pause_us * 2;
    }
    lk.lock();
  }
}

void Child::kill() noexcept {
  if (!own()) return;  // another process's child (a copy through fork): never signalled
  std::lock_guard<std::mutex> lk(mu_);
  kill_locked();
}

void Child::kill_locked() noexcept {
  if (state_ == State::kRunning) {
    kill_by(pid_, pidfd_);
  } else if (state_ == State::kStarting) {
    // Abandoned (see above): the flag first, then the slots.
    abandoned_.store(true, std::memory_order_seq_cst);
    const int pidfd = __atomic_load_n(&pidfd_slot_, __ATOMIC_SEQ_CST);
    pid_t pid = __atomic_load_n(&pid_slot_, __ATOMIC_SEQ_CST);
    if (pid == 0 && pidfd >= 0) pid = pid_of(pidfd);
    kill_by(pid, pidfd);
  }
}

void Child::kill_by(pid_t pid, int pidfd) noexcept {
  if (pidfd >= 0 && !pidfd_signal_refused_) {
    if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u) == 0 || errno == ESRCH) {
      return;  // ESRCH: it has ended already
    }
    if (!refused(errno)) return;
    pidfd_signal_refused_ = true;
  }
  if (pid <= 0) return;
  // By the pid, only while the child has not ended: a child that has ended may have been
  // reaped elsewhere, and its pid may name another process by now.
  if (pidfd >= 0) {
    pollfd p = {pidfd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) return;
  } else {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0
        || info.si_pid != 0) {
      return;
    }
  }
  ::kill(pid, SIGKILL);
}

void Child::reap_in_background(std::shared_ptr<Child> child) noexcept {
  try {
    AllBlocked blocked;  // the thread's waits are never interrupted
    std::thread([c = std::move(child)] {
      int status;
      while (c->wait(-1, &status) == kInterrupted) {
      }
    }).detach();
  } catch (...) {
    // No thread: the child is left to the process's end.
  }
}

}  // namespace vorlane::child
