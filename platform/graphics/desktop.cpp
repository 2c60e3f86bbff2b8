/*
 * Runs desktop programs as child processes and looks up the user's data folder. A file request
 * finds a dialog program, spawns it with its output on a pipe, and leaves the pid and pipe in
 * members; repeated Poll calls drain the pipe, notice the exit, check the path and pass it to the
 * callback through Finish. Browser launches have no pipe, and their pids wait in a list for Poll
 * to reap. Without regular Poll calls no dialog answer arrives.
 */
#include "platform/graphics/desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os/utf8.h"

extern char** environ;

namespace iplug::igraphics {

bool IsValidUTF8(const std::string& s) { return sorvex::os::isWellFormedUtf8(s.data(), s.size()); }

DesktopHelpers::~DesktopHelpers() {
  // The guard matters: kill with pid -1 would signal every process the user may signal. The
  // waitpid after it keeps the child from staying a zombie.
  if (mPid > 0) {
    kill(mPid, SIGTERM);
    waitpid(mPid, nullptr, 0);
  }
  if (mFd >= 0) close(mFd);
  for (pid_t pid : mOpeners) waitpid(pid, nullptr, 0);
}

std::string DesktopHelpers::FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path || name.empty() || name.find('/') != std::string::npos) return {};
  std::string all(path);
  size_t start = 0;
  // For "/a:/b" start goes 0, 3, 6 and the loop ends, as 6 is past the length of 5.
  while (start <= all.size()) {
    size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    const std::string dir = all.substr(start, end - start);
    // Empty and relative entries are skipped, so the current directory is not searched.
    if (!dir.empty() && dir[0] == '/') {
      const std::string full = dir + "/" + name;
      struct stat st {};
      // Directories can pass the X_OK test too, hence the regular-file check.
      if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) {
        return full;
      }
    }
    start = end + 1;
  }
  return {};
}

pid_t DesktopHelpers::Spawn(const std::string& path, const std::vector<std::string>& args,
                            int* outFd) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (outFd) {
    // Close-on-exec keeps both ends out of other programs the host starts meanwhile; the dup2 copy
    // on standard output does not inherit the flag.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
    // File actions run in the order added, so this copy must come before the closefrom that closes
    // the original.
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Only the three standard descriptors go to the child: the host may hold others open
  // without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (outFd) {
    // While the parent held this write end, read could never report end of output.
    close(pipeFds[1]);
    if (rc != 0) {
      close(pipeFds[0]);
      return -1;
    }
    // Non-blocking, so that Poll's read returns at once when the dialog has written nothing yet.
    fcntl(pipeFds[0], F_SETFL, fcntl(pipeFds[0], F_GETFL) | O_NONBLOCK);
    *outFd = pipeFds[0];
  }
  return rc == 0 ? pid : -1;
}

bool DesktopHelpers::PromptForFile(std::function<void(const std::string&)> done) {
  if (DialogOpen()) {
    // Here the callback runs inside this call, before it returns.
    if (done) done(std::string());
    return true;
  }
  mDone = std::move(done);
  mOutput.clear();
  std::string program = FindProgram(kFileDialogPrograms[0]);
  std::vector<std::string> args;
  if (!program.empty()) {
    args = {program, "--file-selection"};
  } else if (!(program = FindProgram(kFileDialogPrograms[1])).empty()) {
    args = {program, "--getopenfilename"};
  }
  if (!program.empty()) mPid = Spawn(program, args, &mFd);
  if (mPid <= 0) {
    mPid = -1;
    // Also makes DialogOpen true until that Poll. The callback still runs after a false return, so
    // the caller must not answer the request itself.
    mPendingEmpty = true;  // answered at the next Poll, like any other dialog
    return false;
  }
  return true;
}

void DesktopHelpers::Poll() {
  for (size_t i = 0; i < mOpeners.size();) {
    // Nonzero means reaped or no longer waitable; either way the entry goes, and i stays to look
    // at the one that moved into its place.
    if (waitpid(mOpeners[i], nullptr, WNOHANG) != 0) {
      mOpeners.erase(mOpeners.begin() + static_cast<long>(i));
    } else {
      ++i;
    }
  }
  if (mPendingEmpty) {
    // Cleared before Finish so that the callback can open a new dialog.
    mPendingEmpty = false;
    Finish(std::string());
    return;
  }
  if (mPid <= 0) return;
  char buf[4096];
  for (;;) {
    const ssize_t got = read(mFd, buf, sizeof(buf));
    if (got > 0) {
      // Output past the limit is read and dropped, so a full pipe cannot stall the child. The size
      // is tested before appending, so mOutput ends at 69631 bytes at most.
      if (mOutput.size() < 65536) mOutput.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // end of output or nothing more for now
  }
  int status = 0;
  const pid_t r = waitpid(mPid, &status, WNOHANG);
  if (r == 0) return;  // still open
  // Whatever is still in the pipe was written before the child ended.
  for (;;) {
    const ssize_t got = read(mFd, buf, sizeof(buf));
    if (got > 0) {
      if (mOutput.size() < 65536) mOutput.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  // Reset before Finish: the callback may call PromptForFile, which must see no open dialog.
  close(mFd);
  mFd = -1;
  mPid = -1;
  std::string answer;
  // If waitpid failed (r is -1), status says nothing, so the answer stays empty, as for a nonzero
  // exit.
  if (r > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    answer = mOutput;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    // One absolute path in UTF-8, nothing else.
    if (answer.empty() || answer[0] != '/' || answer.find('\n') != std::string::npos ||
        answer.find('\0') != std::string::npos || !IsValidUTF8(answer)) {
      answer.clear();
    }
  }
  Finish(answer);
}

void DesktopHelpers::Finish(const std::string& answer) {
  // Moved out first, because the callback may store a new mDone. For the same reason answer must
  // not refer to mOutput, which PromptForFile clears.
  auto done = std::move(mDone);
  mDone = nullptr;
  if (done) done(answer);
}

bool DesktopHelpers::OpenURL(const std::string& url) {
  if (url.empty()) return false;
  const std::string program = FindProgram("xdg-open");
  if (program.empty()) return false;
  const pid_t pid = Spawn(program, {program, url}, nullptr);
  if (pid <= 0) return false;
  mOpeners.push_back(pid);  // reaped by Poll, never waited for here
  // True means the launcher started, not that a page opened.
  return true;
}

std::string DesktopHelpers::AppDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative value counts as unset: "data" falls through to HOME. The folder is not created
  // here.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  return {};
}

}  // namespace iplug::igraphics
