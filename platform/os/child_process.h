#pragma once
// Child processes for the plug-in's helpers: a program started in a process group of its own,
// with standard input from /dev/null, standard output and error into a log file, no other
// descriptor inherited and the signal mask and dispositions reset; waited for by polling its
// pidfd, and ended with its whole group on a stop or a time limit.
//
// Threads: runChildProcess blocks its caller (a worker, never the audio thread) and reads the
// stop flag that another thread may set. A host that ignores SIGCHLD makes the exit status
// unreadable; that counts as a failed wait.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace sorvex::os {

struct ChildProcess {
  std::string program;            // absolute path of the executable
  std::vector<std::string> args;  // after the program's own name
  std::string folder;             // the child's current folder
  std::string logPath;            // standard output and error, truncated first
};

// How often the child is polled, and how long a killed group is waited for.
inline constexpr std::chrono::milliseconds kChildPoll{10};
inline constexpr std::chrono::milliseconds kChildKillWait{5000};

// Runs the child until it exits, stop is set or limit passes. Returns the exit code of a child
// that ended by itself; nothing when it could not be started, was killed (stop, time limit, a
// signal) or could not be waited for. Whatever the child left running in its group is killed.
std::optional<int> runChildProcess(const ChildProcess& child, const std::atomic<bool>& stop,
                                   std::chrono::milliseconds limit);

// One command-line argument in the standard Windows quoting (the inverse of the usual
// splitting): every argument quoted, backslashes doubled only before a quote or the end.
std::string quoteArgument(const std::string& text);

}  // namespace sorvex::os
