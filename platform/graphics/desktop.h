#pragma once
// Desktop helpers of the editor on Linux: the open-file dialog (zenity, or kdialog when zenity
// is missing), opening an address in the browser (xdg-open) and the per-user application data
// folder (XDG). Programs are found on PATH and started without a shell; every argument is passed
// as it stands.
//
// Threads: one owner thread (the UI thread). A dialog runs as a child process; its answer is
// collected by Poll, which never blocks, and handed to the callback on that same thread.

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace iplug::igraphics {

class DesktopHelpers {
 public:
  DesktopHelpers() = default;
  ~DesktopHelpers();  // ends a dialog still open, without calling its callback; reaps openers
  DesktopHelpers(const DesktopHelpers&) = delete;
  DesktopHelpers& operator=(const DesktopHelpers&) = delete;

  // Starts the dialog; done later receives an absolute UTF-8 path, or an empty string when the
  // user cancelled, the answer was no such path, or no dialog program could be started (then
  // done runs at the next Poll). A dialog already open is kept and the new request answered empty.
  // Returns false when no dialog program (kFileDialogPrograms, in that order) could be started.
  bool PromptForFile(std::function<void(const std::string&)> done);
  static constexpr const char* kFileDialogPrograms[2] = {"zenity", "kdialog"};
  bool DialogOpen() const { return mPid > 0 || mPendingEmpty; }
  // Collects a finished dialog's answer.
  void Poll();

  // Starts xdg-open with the address as its one argument; does not wait for it (Poll reaps it).
  bool OpenURL(const std::string& url);

  // $XDG_DATA_HOME, else $HOME/.local/share; empty when neither is an absolute path.
  static std::string AppDataFolder();

  // Full path of an executable on PATH, or empty.
  static std::string FindProgram(const std::string& name);

  // Starts the program with the arguments (argv[0] is the path); the child's standard output
  // goes to outFd's pipe when outFd is not null. Returns the pid, or -1.
  static pid_t Spawn(const std::string& path, const std::vector<std::string>& args, int* outFd);

 private:
  void Finish(const std::string& answer);

  pid_t mPid = -1;
  int mFd = -1;
  std::string mOutput;
  bool mPendingEmpty = false;
  std::function<void(const std::string&)> mDone;
  std::vector<pid_t> mOpeners;
};

// Whether the bytes are well-formed UTF-8.
bool IsValidUTF8(const std::string& s);

}  // namespace iplug::igraphics
