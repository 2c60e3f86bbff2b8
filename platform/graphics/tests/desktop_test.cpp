// Desktop helpers: the file dialog and the URL opener, with stand-in programs first on PATH.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/graphics/desktop.h"

namespace iplug::igraphics {
namespace {

// Fixture that puts a fresh directory of fake programs first on PATH. Script() writes a shell
// script there under the name of the real program, and Ask() runs one dialog and polls until its
// callback fires.
struct StandIns : ::testing::Test {
  std::string dir;
  std::string oldPath;
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/sorvex-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", oldPath.c_str(), 1);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Script(const std::string& name, const std::string& body) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // Runs the dialog to its answer.
  std::string Ask() {
    DesktopHelpers d;
    bool answered = false;
    std::string answer = "unset";
    d.PromptForFile([&](const std::string& a) {
      answered = true;
      answer = a;
    });
    // Waits at most 500 rounds of 5 ms, about 2.5 s, and not at all when the answer came from
    // within PromptForFile.
    for (int i = 0; i < 500 && !answered; ++i) {
      d.Poll();
      if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(answered);
    EXPECT_FALSE(d.DialogOpen());
    return answer;
  }
};

TEST_F(StandIns, DialogAnswersWithAnAbsoluteUtf8PathOrNothing) {
  const struct {
    const char* script;
    std::string answer;
  } cases[] = {
      {"printf '/music/m\\303\\272sica one.wav\\n'", "/music/m\xC3\xBAsica one.wav"},
      {"exit 1", ""},                                  // cancelled
      {"echo relative.wav", ""},                       // not absolute
      {"printf '/a\\n/b\\n'", ""},                     // two lines
      {"printf '/bad\\377.wav\\n'", ""},               // not UTF-8
  };
  for (const auto& c : cases) {
    // The guard makes the script exit with 3 when the first argument is not the expected one, so a
    // wrong command line fails the first case instead of yielding its path.
    Script("zenity", std::string("[ \"$1\" = --file-selection ] || exit 3\n") + c.script);
    EXPECT_EQ(Ask(), c.answer) << c.script;
  }
}

TEST_F(StandIns, DialogFallsBackToKdialogThenToNothing) {
  Script("kdialog", "[ \"$1\" = --getopenfilename ] || exit 3\necho /from/kdialog.wav");
  EXPECT_EQ(Ask(), "/from/kdialog.wav");
  unlink((dir + "/kdialog").c_str());
  setenv("PATH", dir.c_str(), 1);  // neither program anywhere
  EXPECT_EQ(Ask(), "");
}

// A descriptor the host left open without close-on-exec never reaches the dialog program.
TEST_F(StandIns, DialogSeesOnlyTheStandardDescriptors) {
  const int opened = open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  // dup2 leaves close-on-exec off on the new descriptor, so 57 survives an exec unless the helper
  // closes it.
  ASSERT_EQ(dup2(opened, 57), 57);
  // Both outcomes print an absolute path, because a relative one would come back as an empty
  // answer.
  Script("zenity", "if [ -e /proc/$$/fd/57 ]; then echo /leaked; else echo /clean; fi");
  EXPECT_EQ(Ask(), "/clean");
  close(57);
  close(opened);
}

TEST_F(StandIns, DialogDoesNotBlockAndASecondRequestIsRefused) {
  // The sleep keeps the program running past the first Poll() below.
  Script("zenity", "sleep 0.3\necho /late.wav");
  DesktopHelpers d;
  std::string first = "unset", second = "unset";
  d.PromptForFile([&](const std::string& a) { first = a; });
  d.PromptForFile([&](const std::string& a) { second = a; });
  // The refused request is answered with an empty string before any Poll().
  EXPECT_EQ(second, "");
  d.Poll();
  EXPECT_EQ(first, "unset");  // still open
  for (int i = 0; i < 400 && first == "unset"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d.Poll();
  }
  EXPECT_EQ(first, "/late.wav");
}

TEST_F(StandIns, UrlIsOneArgumentWithoutAShell) {
  const std::string log = dir + "/args.txt";
  // Logs each argument on its own line, so a URL that had been split would give more than one
  // line.
  Script("xdg-open", "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log + "'; done");
  // Holds a space, a semicolon, a command substitution, an ampersand and quotes, each of which a
  // shell would act on.
  const std::string url = "https://example.org/a b;echo $(id)&x='1'";
  DesktopHelpers d;
  ASSERT_TRUE(d.OpenURL(url));
  for (int i = 0; i < 400; ++i) {
    std::ifstream f(log);
    if (f.good() && f.peek() != EOF) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The loop stops at the first byte in the log; this pause leaves time for further arguments to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  d.Poll();
  std::ifstream f(log);
  std::stringstream all;
  all << f.rdbuf();
  EXPECT_EQ(all.str(), url + "\n");
  EXPECT_FALSE(d.OpenURL(""));
  setenv("PATH", "/nonexistent", 1);
  EXPECT_FALSE(d.OpenURL(url));
}

TEST(AppData, FollowsXdg) {
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  // Copied because setenv may invalidate the string getenv returned; oldXdg is later only tested
  // for null.
  const std::string keepXdg = oldXdg ? oldXdg : "";
  const std::string keepHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(DesktopHelpers::AppDataFolder(), "/data/home");
  setenv("XDG_DATA_HOME", "relative", 1);  // ignored, as XDG says
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(DesktopHelpers::AppDataFolder(), "/home/u/.local/share");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  EXPECT_EQ(DesktopHelpers::AppDataFolder(), "");
  if (oldXdg) setenv("XDG_DATA_HOME", keepXdg.c_str(), 1);
  setenv("HOME", keepHome.c_str(), 1);
}

}  // namespace
}  // namespace iplug::igraphics
