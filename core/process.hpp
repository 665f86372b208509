// Starting child processes: one place that does it right for every program the desktop and its
// libraries run (git, bubblewrap, docker, the registration tool, the relaunched desktop).
//
// A child is started with posix_spawn from an argument vector (never through a shell). It
// inherits no descriptor beyond the three standard ones, every signal disposition and the
// signal mask are back to their defaults, and by default it leads a process group of its own,
// so that a deadline can end it together with every helper it started. `run` feeds standard
// input, drains standard output and standard error together (a chatty child never blocks on a
// full pipe) and waits, until the child has ended and its pipes are closed; a pipe that
// something the child left behind still holds 2 s after the child ended is given up, and that
// rest of the child's own group is ended. `spawn` starts a child and leaves it running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace zindo::core::process {

// What one of the child's standard descriptors is connected to.
enum class Stream {
  Null,     // /dev/null
  Capture,  // a pipe read into the result (output streams only)
  Inherit,  // this process's own descriptor
};

struct Options {
  // Variables removed from the inherited environment, then variables set (or replaced).
  std::vector<std::string> unset_env;
  std::vector<std::pair<std::string, std::string>> set_env;
  // Standard input: these bytes through a pipe, closed after them; /dev/null when absent.
  std::optional<std::string> stdin_bytes;
  bool inherit_stdin = false;  // wins over stdin_bytes; for children started by `spawn`
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
  // When set, the child's whole process group is killed once this much time has passed.
  std::optional<std::chrono::milliseconds> deadline;
  // Descriptors handed on, as {descriptor here, number in the child}, the child's numbers 3
  // and up; every other descriptor beyond the standard three stays closed in the child.
  std::vector<std::pair<int, int>> pass_fds;
  // false keeps the child in this process's group (a relaunched program that shares the
  // terminal); a deadline then kills the child alone.
  bool own_group = true;
  // The child's working folder; this process's own when absent.
  std::optional<std::string> cwd;
  // When set, a child whose captured standard output passes this many bytes is killed (its
  // whole group with `own_group`); the output then holds the first bytes and `overflowed`.
  std::optional<size_t> max_output;
};

struct Output {
  std::string out;
  std::string err;
  int exit_code = -1;  // -1 when the child did not exit normally
  int signal = 0;      // the signal that ended it, or 0
  bool timed_out = false;
  bool overflowed = false;  // killed for passing `max_output`
  bool success() const { return exit_code == 0 && !timed_out && !overflowed; }
};

// Starts `argv` (argv[0] is looked up in PATH when it holds no "/"), waits for it and answers
// what it printed and how it ended. The error is the system's description of a child that
// could not be started or waited for, such as "No such file or directory (os error 2)".
Result<Output> run(const std::vector<std::string>& argv, const Options& options = {});

// Starts `argv` and answers its process id without waiting; the caller reaps it. Output
// streams set to Capture are treated as Null here, and standard input is /dev/null unless
// inherited.
Result<pid_t> spawn(const std::vector<std::string>& argv, const Options& options = {});

// Collects `pid` on a detached thread once it ends, for a child nobody waits for (so that it
// never lingers as a zombie). Without a thread to spare, the child is left to its fate.
void reap_in_background(pid_t pid);

}  // namespace zindo::core::process
