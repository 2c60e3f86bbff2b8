/*
 * Finds the folder for per-user data and vets path texts as UTF-8. The search tries XDG_DATA_HOME,
 * then HOME, then the password database, and moves on whenever a candidate does not begin with
 * '/'. Trailing slashes are stripped from each accepted candidate, so that the joins further down
 * add a single separator.
 */
#include "platform/os/folders.h"
#include "platform/os/utf8.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace sorvex::os {

namespace {

bool isAbsolute(const char* p) { return p != nullptr && p[0] == '/'; }

std::string withoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string homeFolder() {
  const char* home = std::getenv("HOME");
  if (isAbsolute(home)) return withoutTrailingSlash(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      isAbsolute(found->pw_dir)) {
    return withoutTrailingSlash(found->pw_dir);
  }
  return {};
}

}  // namespace

std::string knownFolderPath(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kUserData: {
      const char* xdg = std::getenv("XDG_DATA_HOME");
      if (isAbsolute(xdg)) return withoutTrailingSlash(xdg);
      const std::string home = homeFolder();
      // A home of "/" is dropped before joining, which gives "/.local/share" rather than
      // "//.local/share".
      if (!home.empty()) return (home == "/" ? std::string() : home) + "/.local/share";
      break;
    }
  }
  throw std::runtime_error("Windows folder unavailable");
}

std::string userDataFolder() {
  std::string base = knownFolderPath(KnownFolder::kUserData);
  if (base == "/") base.clear();
  return base + "/Sorvex Voice";
}

// The result refers to the argument itself, so a reference kept from a call on a temporary string
// dangles once the full expression ends.
const std::string& checkUtf8Path(const std::string& text) {
  if (!isWellFormedUtf8(text.data(), text.size())) throw std::runtime_error("Invalid UTF-8 path");
  return text;
}

}  // namespace sorvex::os
