// The package's child processes (the render host, the ffmpeg decoder), from their start to their
// reaping: started without holding the caller, held by a pidfd where the kernel grants one and by
// the pid elsewhere, waited for with a bound, killed only while they are this process's own, and
// reaped once, by whoever finds them ended first.
//
// Two things of the process as its user set it up decide what can be known of a child:
// - SIGCHLD may be ignored (a daemon, or a program that one started: the ignore survives exec),
//   and then the kernel reaps each child as it ends; or a SIGCHLD handler may reap every child
//   (waitpid(-1), as supervisors do). Either way the exit status of a child that has run its
//   program may be lost, and its pid may name another process soon after. A pidfd keeps naming
//   the child, or nothing.
// - A seccomp profile may refuse pidfd_open, pidfd_send_signal, waitid(P_PIDFD) or clone with
//   CLONE_PIDFD (EPERM or ENOSYS), as old kernels refuse them (EINVAL, ENOSYS). Then a child is
//   held by its pid, and a signal goes to that pid only while the child has not ended.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vorlane::child {

struct Launch;  // what the thread that starts a child hands it (child.cpp)

// What one of the child's descriptors 0, 1, 2, ... is.
enum class Stream : unsigned char {
  kNull,       // /dev/null, for reading and writing
  kToChild,    // a pipe that the child reads and this process writes
  kFromChild,  // a pipe that the child writes and this process reads
};

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked for on `path` unless it holds a '/'
  std::vector<std::string> env;   // "NAME=value" each
  std::string path;               // the search path, as execvp walks it
  std::vector<Stream> fds;        // the child's descriptors from 0 on; no other reaches it
  bool new_group = false;         // a process group of its own
};

// What a look at a child finds.
enum Look : int {
  kEnded = 0,  // it has ended and is reaped here: its status is known
  kLost = 1,   // it has ended and was reaped elsewhere, its status lost; or it never ran
               // its program (the start failed); or it is not this process's child (a
               // copy of its holder made by fork)
  kAlive = 2,  // it runs, or it is being started
  kInterrupted = 3,  // a signal interrupted the wait
};

class Child {
 public:
  // Begins to start `cmd` on a thread of its own and returns at once (see child.cpp for why
  // and how). *out is the child; parent_fds[i] is this process's end of the child's
  // descriptor i (close-on-exec, the caller's to close), -1 for /dev/null. Returns 0, or the
  // errno that kept the start from beginning (no pipes, no thread); then nothing is left.
  static int begin(Command cmd, std::shared_ptr<Child>* out, std::vector<int>* parent_fds)
      noexcept;

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // closes the pidfd; kills nothing

  // The child's pid; 0 while it is not known yet.
  pid_t pid() const noexcept;

  // Waits up to timeout_ms milliseconds (-1: no limit, 0: only looks) for the child to end,
  // reaping it if it has and nobody else did. kEnded with *status its status as a subprocess
  // return code (the exit status, or minus the number of the signal that ended it).
  Look wait(int timeout_ms, int* status) noexcept;

  // Kills the child (SIGKILL) unless it has ended; never waits. A start still under way is
  // abandoned: a child that has not run its program yet never runs it, and ends as killed.
  void kill() noexcept;

  // Once the child has ended: the errno of a start that failed (the program could not be
  // run: ENOENT, EACCES, ...), or 0.
  int start_error() const noexcept;

  // Waits for the child on a thread of its own until it has ended, and reaps it: for a child
  // that nobody else will wait for.
  static void reap_in_background(std::shared_ptr<Child> child) noexcept;

 private:
  enum class State { kStarting, kSettling, kRunning, kEnded };

  Child() = default;
  static void spawn(std::shared_ptr<Child> self, Launch* launch) noexcept;
  bool own() const noexcept;
  Look look_locked(int* status) noexcept;
  void kill_locked() noexcept;
  void kill_by(pid_t pid, int pidfd) noexcept;

  const pid_t owner_ = ::getpid();  // the process that started the child
  mutable std::mutex mu_;
  std::condition_variable settled_;  // notified as the start ends
  State state_ = State::kStarting;
  pid_t pid_ = 0;
  int pidfd_ = -1;  // open until the destructor: a wait may poll it without the lock
  int status_ = 0;
  bool status_known_ = false;
  int start_error_ = 0;
  bool pidfd_wait_refused_ = false;
  bool pidfd_signal_refused_ = false;
  // Written while the start is under way, read by whoever abandons it (see child.cpp).
  std::atomic<bool> abandoned_{false};
  pid_t pid_slot_ = 0;
  int pidfd_slot_ = -1;
};

}  // namespace vorlane::child
