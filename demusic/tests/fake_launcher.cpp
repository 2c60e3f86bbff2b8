// Stands in for SorvexDeMusic in the separator tests. Given MUSIC and STEM, it appends a line to
// MUSIC + ".runs", prints its arguments and current folder, and does what the music file's first
// word asks:
//   stem PATH  copies the stem file PATH to STEM and exits with 0
//   exit N     exits with N, the last lines of its output saying why, as the launcher's do
//   sleep      starts a grandchild in its group, writes "child grandchild" pids to
//              MUSIC + ".pids" and sleeps until killed

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string music = argv[1], stem = argv[2];
  std::ofstream(music + ".runs", std::ios::app) << "run\n";
  char cwd[4096] = "";
  if (!getcwd(cwd, sizeof(cwd))) cwd[0] = 0;
  std::cout << "music " << music << "\nstem " << stem << "\nfolder " << cwd << std::endl;
  std::ifstream in(music);
  std::string word, arg;
  in >> word >> arg;
  if (word == "stem") {
    std::ifstream src(arg, std::ios::binary);
    std::ofstream dst(stem, std::ios::binary | std::ios::trunc);
    dst << src.rdbuf();
    return dst ? 0 : 1;
  }
  if (word == "exit") {
    std::cerr << "render_bandit.py: " << music << ": refused here\n"
              << "SorvexDeMusic: the separation script ended with exit code " << arg << std::endl;
    return std::atoi(arg.c_str());
  }
  if (word == "sleep") {
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      for (;;) pause();
    }
    std::ofstream(music + ".pids") << getpid() << " " << grandchild << "\n";
    for (;;) pause();
  }
  return 3;
}
