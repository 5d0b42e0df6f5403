// Child programs of the open-and-render module (the ffmpeg decoder): started, ended and reaped
// here, so that no interrupt of the caller can come between a child's start and the code that
// holds it.
//
// A child is held by a pidfd from its birth on (Linux 5.4 or later), never by its pid: the
// process may run with SIGCHLD ignored (a daemon, or a program started by one, since an ignored
// SIGCHLD survives exec), where the kernel reaps every child as it exits, and some other code of
// the process may reap children with waitpid(-1). Then the pid may already name another process,
// while the pidfd still names this child, or nothing.
#pragma once

namespace vorlane::child {

struct Child {
  int pidfd;   // the child's pidfd (close-on-exec)
  int out_fd;  // the read end of the child's standard output
  int err_fd;  // the read end of the child's standard error
};

// Starts the program argv[0] (looked for on the search path, as execvp does) with argv, the
// process's environment, standard input from /dev/null, and standard output and standard error
// into pipes of their own, whose read ends (close-on-exec) go to *child with the child's pidfd,
// in a process group of its own. No other descriptor of this process reaches the child, and no
// signal handler of this process runs in it. Returns 0, or the errno that kept the program from
// starting; then no child runs and no descriptor is left open.
int start_reader(const char* const* argv, Child* child) noexcept;

// Waits up to timeout_ms milliseconds for the child held by `pidfd` to end. Returns 0 once it
// has ended and is reaped here, with *status its status as a subprocess return code (the exit
// status, or minus the number of the signal that ended it); ECHILD once it has ended and was
// reaped elsewhere (by the kernel, SIGCHLD being ignored, or by a waitpid(-1) of other code):
// its status is lost; ETIMEDOUT while it runs on; or another errno of the wait.
int wait_exit(int pidfd, int timeout_ms, int* status) noexcept;

// Kills the child held by `pidfd` (SIGKILL, sent through the pidfd: a child that has already
// ended is left alone) and waits for it to end, whatever signals interrupt the wait.
void kill_and_reap(int pidfd) noexcept;

}  // namespace vorlane::child
