// A real Linux host loads the bundle: Ardour's VST3 scanner, when it is installed.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kScanner = "/usr/lib/ardour7/ardour-vst3-scanner";

// Runs the scanner through sh and returns what it printed. With a sanitizer runtime preloaded
// into it, the scanner can hang in its own exit handlers after it has saved its cache; then it
// is ended (it is our child) once that line has been printed.
std::string runScanner(const std::string& command, bool mayHangAtExit) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", ("exec " + command).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    const int ready = poll(&p, 1, 30000);
    if (ready <= 0) break;
    const ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (mayHangAtExit && out.find("Saved VST3 plugin cache") != std::string::npos) break;
  }
  int status = 0;
  for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(10000);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    if (!mayHangAtExit) out += "\n(scanner did not exit)";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += "\n(scanner failed)";
  }
  close(fds[0]);
  return out;
}

TEST(ArdourScanner, LoadsTheBundleAndListsTheClass) {
  namespace fs = std::filesystem;
  if (access(kScanner, X_OK) != 0) GTEST_SKIP() << "Ardour's VST3 scanner is not installed";

  const fs::path cache = fs::temp_directory_path() / ("sorvex-ardour-scan-" + std::to_string(getpid()));
  fs::remove_all(cache);
  fs::create_directories(cache);

  // A bundle built with sanitizers needs their runtime loaded first into a host built without.
  std::string preload;
  if (*SORVEX_SANITIZER_RUNTIME) {
    preload = std::string("LD_PRELOAD='") + SORVEX_SANITIZER_RUNTIME + "' ASAN_OPTIONS=detect_leaks=0 ";
  }
  const std::string command = "env XDG_CACHE_HOME='" + cache.string() + "' " + preload +
                              "LD_LIBRARY_PATH=/usr/lib/ardour7 " + kScanner + " -f '" +
                              SORVEX_TEST_BUNDLE + "'";
  const std::string out = runScanner(command, !preload.empty());
  EXPECT_EQ(std::string::npos, out.find("(scanner")) << out;
  EXPECT_NE(std::string::npos, out.find("Found Plugin: Sorvex Voice")) << out;
  EXPECT_NE(std::string::npos, out.find("Saved VST3 plugin cache")) << out;

  std::string xml;
  for (const auto& entry : fs::recursive_directory_iterator(cache)) {
    if (entry.path().extension() == ".v3i") {
      std::ifstream f(entry.path());
      std::stringstream ss;
      ss << f.rdbuf();
      xml = ss.str();
    }
  }
  EXPECT_NE(std::string::npos, xml.find("uid=\"F2AEE70D00DE4F4E5376785053767856\"")) << xml;
  EXPECT_NE(std::string::npos, xml.find("category=\"Fx|Dynamics|Restoration\"")) << xml;
  EXPECT_NE(std::string::npos, xml.find("sdk-version=\"VST 3.8.1\"")) << xml;
  EXPECT_NE(std::string::npos, xml.find("n_inputs=\"2\" n_outputs=\"2\"")) << xml;
  fs::remove_all(cache);
}

}  // namespace
