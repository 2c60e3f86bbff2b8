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

// Silence fed before the file, whatever the block size (in blocks of at most that size), so
// that a file meets the same frame edges of the plug-in's block-free stages with every block
// size; the default block's length, so that renders at the default block keep their bytes.
inline constexpr int kPrimeFrames = 512;

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // a file, the bundle or the rendering failed
inline constexpr int kExitUsage = 2;    // the command line is wrong
// The output file is written, but Duvav Ezeve was asked for (clear_voice above 0) and did not
// run, or not through the whole render: its worker failed, was still loading the model when a
// real-time render ended, or was given up as stuck, so that stage passed its input through
// (where it was given up: until its worker ran again).
inline constexpr int kExitCleanNotRun = 3;

const char* usageText();

// Whether the settings ask for Duvav Ezeve: the last --set of clear_voice rounds to a value
// above 0 (that amount turns the stage and its section on by itself).
bool asksForClean(const RenderOptions& options);

// What the component told about Duvav Ezeve once a render was done.
struct CleanReport {
  int state = 0;    // ICleanStatus's cleanState
  int failure = 0;  // its cleanFailure
  std::string modelPath;
  int stalls = 0;               // ICleanHistory's cleanStalls (0 from a bundle that does not tell)
  double stalledSeconds = 0.0;  // its stalled samples at the file's rate
  bool realtime = false;
  // Seconds at the start of the file that played before the stage first mixed its worker's
  // output (ICleanHistory's dry samples at the start); the whole file's or more when it never
  // did. Said for real time only, where nothing waits for the model to load.
  double loadingSeconds = 0.0;
  double fileSeconds = 0.0;
  int stateAtFileEnd = -1;  // real time: the state once the file had gone in; -1 unknown
};

// What went wrong with Duvav Ezeve, one line for stderr that goes with kExitCleanNotRun; empty
// when the stage ran (in real time: from part-way through the file on, see cleanLoadingNote).
std::string cleanProblem(const CleanReport& report);

// Real time: that the start of the file played with Duvav Ezeve dry while its model loaded, and
// for how long; empty when it did not (or when cleanProblem has something to say).
std::string cleanLoadingNote(const CleanReport& report);

// Reads the command line; returns an error text, empty when the line is valid.
std::string parseArguments(const std::vector<std::string>& args, RenderOptions& options);

// Lists the class and its parameters, or renders input to output. Messages go to out and err;
// returns the exit code.
int run(const RenderOptions& options, std::ostream& out, std::ostream& err);

}  // namespace sorvex::render
