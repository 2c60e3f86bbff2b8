// SorvexDeMusic MUSIC STEM: the separation launcher that the plug-in's music-removal bridge
// starts. It runs the interpreter beside it ("python3") in isolated mode on the separation
// script beside it ("render_bandit.py") with the two paths, and returns the script's exit code.
// It has no files, messages or settings of its own and reports only through its exit code:
//   2  not exactly two arguments
//   3  its own path (/proc/self/exe) unavailable or 32768 bytes or longer
//   4  that path has no '/'
//   5  the interpreter could not be started
//   6  waiting for the interpreter failed, or a signal ended it
//   otherwise the interpreter's own exit code (0 = stem written)
// It asks the kernel to kill it when its parent dies, and the interpreter likewise, so that a
// host that crashes leaves nothing running. Single-threaded.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

constexpr size_t kPathBuffer = 32768;

// Dies with the parent; false when the parent is already gone.
bool dieWithParent(pid_t parent) {
  return prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  if (!dieWithParent(getppid())) raise(SIGKILL);

  static char self[kPathBuffer];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(self)) return 3;
  const std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 4;
  const std::string folder = path.substr(0, slash);
  const std::string python = folder + "/python3";
  const std::string script = folder + "/render_bandit.py";

  setenv("PYTHONNOUSERSITE", "1", 1);
  setenv("OPENBLAS_NUM_THREADS", "1", 1);

  // A pipe closed by a successful exec tells a failed start from the interpreter's own codes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return 5;
  const pid_t launcher = getpid();
  const pid_t child = fork();
  if (child < 0) return 5;
  if (child == 0) {
    close(report[0]);
    if (!dieWithParent(launcher)) _exit(127);
    char* args[] = {const_cast<char*>(python.c_str()), const_cast<char*>("-I"),
                    const_cast<char*>(script.c_str()), argv[1], argv[2], nullptr};
    execv(python.c_str(), args);
    const int error = errno;
    ssize_t ignored = write(report[1], &error, sizeof(error));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = read(report[0], &error, sizeof(error));
  } while (got < 0 && errno == EINTR);
  close(report[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got > 0) return 5;
  if (waited != child || !WIFEXITED(status)) return 6;
  return WEXITSTATUS(status);
}
