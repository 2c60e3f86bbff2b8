// SorvexDeMusic: its exit codes, and the arguments and environment that the interpreter beside
// it receives (a small program of the tests stands in for the interpreter).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets a directory of its own holding a copy of the launcher, so whether python3 stands
// beside it depends on that test alone.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "sorvex-launcher-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir_ is taken from pattern only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::copy_file(SORVEX_LAUNCHER, dir_ / "SorvexDeMusic");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void withInterpreter() { fs::copy_file(SORVEX_FAKE_PYTHON, dir_ / "python3"); }

  // Runs the launcher with args; its exit code, or -1 when a signal ended it.
  int run(const std::vector<std::string>& args) {
    const std::string exe = (dir_ / "SorvexDeMusic").string();
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    // The pointers refer to exe and args, which outlive the fork. execv takes non-const pointers
    // but leaves the text unchanged.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execv(exe.c_str(), argv.data());
      // Reached only when execv fails. _exit ends the child without running the test program's
      // exit handlers or flushing its copied buffers, and no test expects 120.
      _exit(120);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<std::string> received(const std::string& stem) {
    std::ifstream in(stem + ".args", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

TEST_F(Launcher, NeedsExactlyTwoArguments) {
  withInterpreter();
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"one"}), 2);
  EXPECT_EQ(run({"one", "two", "three"}), 2);
}

TEST_F(Launcher, WithoutTheInterpreterTheStartFails) {
  EXPECT_EQ(run({"music.wav", (dir_ / "stem").string()}), 5);
}

TEST_F(Launcher, PassesTheInterpretersExitCode) {
  withInterpreter();
  const std::string stem = (dir_ / "stem.svdm").string();
  EXPECT_EQ(run({"code:0", stem}), 0);
  EXPECT_EQ(run({"code:7", stem}), 7);
  EXPECT_EQ(run({"signal", stem}), 6);
}

TEST_F(Launcher, ArgumentsArriveUnchangedInIsolatedMode) {
  withInterpreter();
  const std::string stem = (dir_ / "a stem \"quoted\" \\ end\\\\").string();
  const std::string music = "/music/with spaces/\"quote\"/trailing\\";
  ASSERT_EQ(run({music, stem}), 0);
  const auto lines = received(stem);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "-I");
  EXPECT_EQ(lines[1], (dir_ / "render_bandit.py").string());
  EXPECT_EQ(lines[2], music);
  EXPECT_EQ(lines[3], stem);
  EXPECT_EQ(lines[4], "1");  // PYTHONNOUSERSITE
  EXPECT_EQ(lines[5], "1");  // OPENBLAS_NUM_THREADS
}

}  // namespace
