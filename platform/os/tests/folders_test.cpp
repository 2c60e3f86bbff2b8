// The user data folder from the environment, and the UTF-8 check of paths.

#include "platform/os/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace sorvex::os {
namespace {

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable, while "" sets it to an empty string; the table below needs
  // both. The old value is copied because the setenv that follows may invalidate the pointer from
  // getenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // An empty optional means the variable did not exist, so unset and empty are restored as two
  // different states.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Held as a pointer, not copied: the name must outlive the guard, as the string literals in the
  // test do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Folders, UserDataFolderFollowsXdgDataHomeOnlyWhenAbsolute) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  const Case cases[] = {
      {"/tmp/xdg", "/home/u", "/tmp/xdg/Sorvex Voice"},
      {"/tmp/xdg/", "/home/u", "/tmp/xdg/Sorvex Voice"},
      {"relative/xdg", "/home/u", "/home/u/.local/share/Sorvex Voice"},
      {"", "/home/u", "/home/u/.local/share/Sorvex Voice"},
      {nullptr, "/home/u/", "/home/u/.local/share/Sorvex Voice"},
  };
  for (const Case& c : cases) {
    // Both guards end with each pass, so every row starts from the original environment. HOME is
    // absolute in every row, so the password database is not consulted here.
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(userDataFolder(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(Folders, Utf8CheckRefusesMalformedText) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"/music/plain.wav", true},
      {"/música/canção \xE2\x82\xAC \xF0\x9F\x8E\xB5.wav", true},
      {"\xC3", false},                  // cut short
      {"\xC3\x28", false},              // bad continuation
      {"\xC0\xAF", false},              // overlong '/'
      {"\xE0\x80\xAF", false},          // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xFF", false},
      {"\x80", false},                  // stray continuation
  };
  for (const auto& c : cases) {
    if (c.valid) {
      // Compares addresses, not text, to prove that the check returns its argument rather than a
      // copy.
      EXPECT_EQ(&checkUtf8Path(c.text), &c.text);
    } else {
      try {
        checkUtf8Path(c.text);
        // A non-fatal failure, so the remaining rows still run.
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid UTF-8 path");
      }
    }
  }
}

}  // namespace
}  // namespace sorvex::os
