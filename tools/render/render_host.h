#pragma once
// sorvex-render: a command-line host that loads the plug-in bundle through its exported entry
// points and renders a WAV file through one instance.

#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace sorvex::render {

struct RenderOptions {
  std::string bundle = SORVEX_DEFAULT_BUNDLE;
  std::vector<std::pair<std::string, double>> sets;  // parameter id and plain value
  std::string music;  // the music file whose stem De-music removes; empty for none
  int block = 512;
  bool realtime = false;
  bool list = false;
  bool help = false;
  std::string input;
  std::string output;
};

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a file, the bundle or the rendering failed
inline constexpr int kExitUsage = 2;    // the command line is wrong

const char* usageText();

// Reads the command line; returns an error text, empty when the line is valid.
std::string parseArguments(const std::vector<std::string>& args, RenderOptions& options);

// Lists the class and its parameters, or renders input to output. Messages go to out and err;
// returns the exit code.
int run(const RenderOptions& options, std::ostream& out, std::ostream& err);

}  // namespace sorvex::render
