// Stands in for the interpreter beside the launcher in the launcher's tests: writes what it was
// given (arguments and two environment variables, one per line) to the stem path + ".args", then
// ends as the music argument asks: "code:N" exits with N, "signal" ends by SIGTERM, else 0.

#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 5) return 99;
  std::ofstream out(std::string(argv[4]) + ".args", std::ios::binary);
  for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  const char* user = std::getenv("PYTHONNOUSERSITE");
  const char* blas = std::getenv("OPENBLAS_NUM_THREADS");
  out << (user ? user : "-") << "\n" << (blas ? blas : "-") << "\n";
  out.close();
  const std::string music = argv[3];
  if (music.rfind("code:", 0) == 0) return std::atoi(music.c_str() + 5);
  if (music == "signal") raise(SIGTERM);
  return 0;
}
