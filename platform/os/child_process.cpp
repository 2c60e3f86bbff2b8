#include "platform/os/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace sorvex::os {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits up to ms for the child to end, through its pidfd when there is one; true when it
// ended (or cannot be waited for, which waitpid then tells). The child is not reaped.
bool waitExit(pid_t pid, int pidfd, int ms) {
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    for (;;) {
      const int r = poll(&p, 1, ms);
      if (r > 0) return true;
      if (r == 0) return false;
      if (errno != EINTR) return true;
    }
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    if (info.si_pid == pid) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    usleep(1000);
  }
}

}  // namespace

std::optional<int> runChildProcess(const ChildProcess& child, const std::atomic<bool>& stop,
                                   std::chrono::milliseconds limit) {
  Fd log(open(child.logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd input(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (log.get() < 0 || input.get() < 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return std::nullopt;
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  bool ready = posix_spawn_file_actions_adddup2(&actions, input.get(), 0) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, log.get(), 1) == 0 &&
               posix_spawn_file_actions_adddup2(&actions, log.get(), 2) == 0 &&
               posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0 &&
               posix_spawn_file_actions_addchdir_np(&actions, child.folder.c_str()) == 0 &&
               posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF) == 0 &&
               posix_spawnattr_setpgroup(&attributes, 0) == 0 &&
               posix_spawnattr_setsigmask(&attributes, &none) == 0 &&
               posix_spawnattr_setsigdefault(&attributes, &all) == 0;
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(child.program.c_str()));
  for (const std::string& a : child.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (ready) {
    ready = posix_spawn(&pid, child.program.c_str(), &actions, &attributes, argv.data(), environ) == 0;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (!ready) return std::nullopt;

  // The child leads its own group (its id is the group's); the group is killed whatever
  // happens, so nothing it started outlives this call.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  const auto start = std::chrono::steady_clock::now();
  bool ended = false;
  while (!(ended = waitExit(pid, pidfd.get(), static_cast<int>(kChildPoll.count())))) {
    if (stop.load(std::memory_order_acquire) || std::chrono::steady_clock::now() - start > limit) {
      break;
    }
  }
  // Before the leader is reaped its id cannot be reused, so the group is killed safely: on a
  // stop or a timeout the child with it, otherwise whatever it left running.
  kill(-pid, SIGKILL);
  if (!ended) waitExit(pid, pidfd.get(), static_cast<int>(kChildKillWait.count()));
  int status = 0;
  const pid_t reaped = waitpid(pid, &status, WNOHANG);
  if (!ended || reaped != pid || !WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

std::string quoteArgument(const std::string& text) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

}  // namespace sorvex::os
