// Child programs of the open-and-render module (the ffmpeg decoder): started, ended and reaped
// here, so that no interrupt of the caller can come between a child's start and the code that
// holds it.
#pragma once

namespace vorlane::child {

struct Child {
  int pid;
  int out_fd;  // the read end of the child's standard output
  int err_fd;  // the read end of the child's standard error
};

// Starts the program argv[0] (looked for on the search path, as execvp does) with argv, the
// process's environment, standard input from /dev/null, and standard output and standard error
// into pipes of their own, whose read ends (close-on-exec) go to *child, in a process group of
// its own. No other descriptor of this process reaches the child. Returns 0, or the errno that kept the program from starting;
// then no child runs and no descriptor is left open.
int start_reader(const char* const* argv, Child* child) noexcept;

// Waits up to timeout_ms milliseconds for the child `pid` to end. Returns 0 once it is reaped,
// with *status its status as a subprocess return code (the exit status, or minus the number of
// the signal that ended it), ETIMEDOUT while it runs on, or the errno of the wait (ECHILD: not a
// child of this process).
int wait_exit(int pid, int timeout_ms, int* status) noexcept;

// Kills the child `pid` (SIGKILL) and waits for it to end, whatever signals interrupt the wait.
void kill_and_reap(int pid) noexcept;

}  // namespace vorlane::child
