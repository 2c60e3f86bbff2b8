#include "platform/os/folders.h"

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

const std::string& checkUtf8Path(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = s[i];
    size_t len = 0;
    unsigned cp = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      throw std::runtime_error("Invalid UTF-8 path");
    }
    if (n - i < len) throw std::runtime_error("Invalid UTF-8 path");
    for (size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) throw std::runtime_error("Invalid UTF-8 path");
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw std::runtime_error("Invalid UTF-8 path");
    }
    i += len;
  }
  return text;
}

}  // namespace sorvex::os
