// Stands in for the interpreter beside the launcher in the launcher's tests: writes what it was
// given (arguments and two environment variables, one per line) to the stem path + ".args" and
// copies the planes file to the stem path + ".planes-seen", then ends as the stem's file name
// asks: "code:N" exits with N, "signal" ends by SIGTERM, "grandchild" starts two processes that
// sleep (one in a session of its own), writes "<python> <child> <grandchild>" to the stem path +
// ".pids" and sleeps; anything else exits with 0.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 6) return 99;
  const std::string stem = argv[4];
  {
    std::ofstream out(stem + ".args", std::ios::binary);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    const char* user = std::getenv("PYTHONNOUSERSITE");
    const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
    out << (user ? user : "-") << "\n" << (blas ? blas : "-") << "\n";
  }
  std::error_code ec;
  std::filesystem::copy_file(argv[5], stem + ".planes-seen",
                             std::filesystem::copy_options::overwrite_existing, ec);
  const std::string name = std::filesystem::path(stem).filename().string();
  if (name.rfind("code:", 0) == 0) return std::atoi(name.c_str() + 5);
  if (name == "signal") raise(SIGTERM);
  if (name == "grandchild") {
    int pipe[2];
    if (::pipe(pipe) != 0) return 98;
    const pid_t child = fork();
    if (child == 0) {
      // The child starts one more in a session of its own, outside the launcher's group.
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        setsid();
        for (;;) pause();
      }
      ssize_t ignored = write(pipe[1], &grandchild, sizeof(grandchild));
      (void)ignored;
      for (;;) pause();
    }
    pid_t grandchild = -1;
    if (read(pipe[0], &grandchild, sizeof(grandchild)) != sizeof(grandchild)) return 97;
    {
      std::ofstream pids(stem + ".pids.tmp");
      pids << getpid() << " " << child << " " << grandchild << "\n";
    }
    std::filesystem::rename(stem + ".pids.tmp", stem + ".pids", ec);
    for (;;) pause();
  }
  return 0;
}
