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
// The output file is written, but Duvav Ezeve was asked for (clear_voice above 0) and did not
// run: its worker failed or was given up as stuck, so that stage passed its input through.
inline constexpr int kExitCleanNotRun = 3;

const char* usageText();

// Whether the settings ask for Duvav Ezeve: the last --set of clear_voice rounds to a value
// above 0 (that amount turns the stage and its section on by itself).
bool asksForClean(const RenderOptions& options);

// What went wrong with Duvav Ezeve, from the state and failure codes of the component's
// ICleanStatus and its model path; empty when the stage ran (or is still loading).
std::string cleanProblem(int state, int failure, const std::string& modelPath);

// Reads the command line; returns an error text, empty when the line is valid.
std::string parseArguments(const std::vector<std::string>& args, RenderOptions& options);

// Lists the class and its parameters, or renders input to output. Messages go to out and err;
// returns the exit code.
int run(const RenderOptions& options, std::ostream& out, std::ostream& err);

}  // namespace sorvex::render
