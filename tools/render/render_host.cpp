#include "tools/render/render_host.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iomanip>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "platform/vst3/hosting.h"
#include "plugin/clean_status.h"
#include "plugin/demusic_status.h"
#include "params/param_table.h"

namespace sorvex::render {

using namespace Steinberg;
using namespace Steinberg::Vst;

const char* usageText() {
  return "usage: sorvex-render [--bundle DIR] [--set ID=VALUE]... [--music FILE] [--block N]\n"
         "                     [--realtime] [--list] INPUT.wav OUTPUT.wav\n"
         "  --bundle DIR    the plug-in bundle (default: the one the build made)\n"
         "  --set ID=VALUE  sets a parameter by id, in its own units (e.g. --set clear_voice=60)\n"
         "  --music FILE    the music file under the voice, handed over in the state as a project\n"
         "                  would; offline, rendering starts once its stem is loaded\n"
         "  --block N       block size in frames (default 512)\n"
         "  --realtime      real-time processing, paced like playback (default: offline)\n"
         "  --list          lists the class information and the parameters\n"
         "exit codes: 0 rendered; 1 a file, the bundle or the rendering failed; 2 the command\n"
         "  line is wrong; 3 rendered, but Duvav Ezeve (clear_voice above 0) did not run, or not\n"
         "  through the whole render, so the output has that stage dry: its model is missing or\n"
         "  cannot be loaded; with --realtime, it was still loading when the file ended, or its\n"
         "  worker is too slow for real time; or its worker was given up as stuck for a while.\n"
         "  With --realtime the stage plays dry while its model loads; a line on stdout says for\n"
         "  how long at the start of the file.\n";
}

bool asksForClean(const RenderOptions& o) {
  const ParamSpec& amount = kParamTable[kClearVoice];
  const ParamSpec& bypass = kParamTable[kBypassParam];
  double clean = amount.defaultValue;
  double bypassed = bypass.defaultValue;
  for (const auto& [id, value] : o.sets) {
    if (id == amount.id) clean = value;
    if (id == bypass.id) bypassed = value;
  }
  // The plug-in rounds the amount to its step (halves away from zero); a bypassed instance
  // runs no stage at all.
  return clean >= 0.5 * amount.step && bypassed < 0.5;
}

namespace {

// Seconds as said to a user: to the hundredth (the stage works in frames of 10 ms), never
// "0.00" for a time above none.
std::string secondsText(double seconds) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(2) << std::max(seconds, 0.01) << " s";
  return text.str();
}

// Real time: the worker is ready, but none of its frames came back in time for the file.
bool lateThroughout(const CleanReport& r) {
  return r.realtime && r.state == kCleanReady && r.loadingSeconds >= r.fileSeconds;
}

// The line for a worker that gave up, from its failure code.
std::string failedText(int failure, const std::string& modelPath) {
  const std::string model = "'" + modelPath + "'";
  std::string why;
  switch (static_cast<CleanFailure>(failure)) {
    case kCleanNoFailure:
      break;
    case kCleanWorkerError:
      why = "its worker stopped on an unexpected error";
      break;
    case kCleanNoModelFile:
      why = "there is no model file at " + model;
      break;
    case kCleanModelNotCreated:
      why = "the model " + model + " could not be loaded";
      break;
    case kCleanWrongFrameLength:
      why = "the model " + model + " does not work on frames of 480 samples at 48 kHz";
      break;
  }
  if (why.empty()) why = "it failed (reason " + std::to_string(failure) + ")";
  return "Duvav Ezeve did not run: " + why + "; the stage passed its input through";
}

}  // namespace

std::string cleanProblem(const CleanReport& r) {
  const char* loadingText =
      "Duvav Ezeve did not run: its model was still loading when the file ended; the stage "
      "passed its input through";
  switch (static_cast<CleanState>(r.state)) {
    case kCleanNotStarted:
      return {};
    case kCleanLoading:
      if (!r.realtime) return {};
      return loadingText;
    case kCleanReady:
      if (lateThroughout(r)) {
        if (r.stateAtFileEnd == kCleanLoading) return loadingText;
        return "Duvav Ezeve did not run: none of its frames came back in time for the file (its "
               "worker is too slow for real time here); the stage passed its input through";
      }
      if (r.stalls <= 0) return {};
      return "Duvav Ezeve was given up " +
             (r.stalls == 1 ? std::string("once") : std::to_string(r.stalls) + " times") +
             " during the render: its worker stopped making progress, and the stage passed its "
             "input through for " + secondsText(r.stalledSeconds) +
             (r.stalls == 1 ? "" : " in all") + " until the worker ran again";
    case kCleanStuck:
      return "Duvav Ezeve was given up during the render: its worker stopped making progress, "
             "and from there on the stage passed its input through";
    case kCleanFailed:
      return failedText(r.failure, r.modelPath);
  }
  return {};  // a state this tool does not know
}

std::string cleanLoadingNote(const CleanReport& r) {
  if (!r.realtime || r.state != kCleanReady || !cleanProblem(r).empty() ||
      !(r.loadingSeconds > 0.0)) {
    return {};
  }
  return "Duvav Ezeve: the first " + secondsText(r.loadingSeconds) +
         " of the file play with that stage dry, while its model loaded";
}

// Fills o from left to right and returns an empty string on success or the reason for refusal, in
// which case o may be half filled. A repeated option overwrites the earlier value, except --set,
// whose entries pile up in order.
std::string parseArguments(const std::vector<std::string>& args, RenderOptions& o) {
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The argument after an option, or null when the line ends.
    auto value = [&]() -> const std::string* { return i + 1 < args.size() ? &args[++i] : nullptr; };
    if (a == "--bundle") {
      // The next argument is taken as it stands, even with a leading dash: "--bundle --list" names
      // a folder called "--list".
      const std::string* v = value();
      if (!v) return "--bundle needs a folder";
      o.bundle = *v;
    } else if (a == "--set") {
      const std::string* v = value();
      if (!v) return "--set needs ID=VALUE";
      // Splits at the first '=', so "a=b=c" gives the id "a" and the text "b=c", which then fails
      // as a number.
      const auto eq = v->find('=');
      if (eq == std::string::npos || eq == 0) return "--set needs ID=VALUE, not '" + *v + "'";
      const std::string text = v->substr(eq + 1);
      char* end = nullptr;
      const double x = std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use, so "60dB" leaves end at 'd' and is
      // refused. Empty text leaves end on the terminator and needs its own test. isfinite turns
      // away "nan", "inf" and overflow such as 1e999.
      if (text.empty() || *end != '\0' || !std::isfinite(x)) {
        return "the value of --set " + v->substr(0, eq) + " is not a number: '" + text + "'";
      }
      // The id is not looked up yet, because run takes the limits from the loaded bundle.
      o.sets.emplace_back(v->substr(0, eq), x);
    } else if (a == "--music") {
      const std::string* v = value();
      if (!v || v->empty()) return "--music needs a file";
      o.music = *v;
    } else if (a == "--block") {
      const std::string* v = value();
      if (!v) return "--block needs a number of frames";
      char* end = nullptr;
      const long n = std::strtol(v->c_str(), &end, 10);
      // A number too large for long comes back as LONG_MAX and fails the upper limit, which also
      // keeps the cast to int exact.
      if (v->empty() || *end != '\0' || n < 1 || n > 65536) {
        return "--block needs a number of frames from 1 to 65536, not '" + *v + "'";
      }
      o.block = static_cast<int>(n);
    } else if (a == "--realtime") {
      o.realtime = true;
    } else if (a == "--list") {
      o.list = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (a.size() > 1 && a[0] == '-') {
      return "unknown option " + a;
    } else {
      // A lone "-" and an empty argument land here too and count as file names.
      files.push_back(a);
    }
  }
  // Tested after the loop, so a malformed option anywhere still wins over --help, while the file
  // count no longer matters.
  if (o.help) return {};
  // With no files, o.input stays empty, which tells run to stop after the listing. With two files,
  // --list prints and then renders.
  if (o.list && files.empty()) return {};
  if (files.size() != 2) return "needs INPUT.wav and OUTPUT.wav";
  o.input = files[0];
  o.output = files[1];
  return {};
}

namespace {

// Titles are the SDK's String128: 128 UTF-16 units of at most 3 UTF-8 bytes each make 384 bytes,
// which fit the buffer with the terminator.
std::string utf8(const char16* s) {
  char buf[512];
  toUtf8(s, 128, buf, sizeof(buf));
  return buf;
}

// The bundle's parameters must be the ones this tool knows by id.
std::string checkParameters(IEditController* controller) {
  // Equal counts come first, so that the loop below stays inside both the table and the
  // controller's list.
  if (controller->getParameterCount() != kParamCount) {
    return "the bundle has " + std::to_string(controller->getParameterCount()) +
           " parameters; this sorvex-render knows " + std::to_string(kParamCount);
  }
  for (int i = 0; i < kParamCount; ++i) {
    ParameterInfo info{};
    // Order matters as well as wording: run uses an index from the table directly as the parameter
    // id in the bundle.
    if (controller->getParameterInfo(i, info) != kResultOk || utf8(info.title) != kParamTable[i].label) {
      return "parameter " + std::to_string(i) + " of the bundle is not '" + kParamTable[i].label + "'";
    }
  }
  return {};
}

// Restores the instance's own state with the music path in it, as a host restores a project:
// the values, the path's length and bytes, then the framework's bypass word.
std::string restoreWithMusic(Hosting::PluginInstance& plugin, const std::string& music) {
  Hosting::MemoryStream saved;
  const size_t values = static_cast<size_t>(kParamCount) * sizeof(double);
  // The 8 bytes are the smallest tail, a 4-byte length of zero and the 4-byte bypass word; with
  // them present, both slices below stay inside the saved data.
  if (plugin.component->getState(&saved) != kResultOk || saved.data().size() < values + 8) {
    return "the plug-in did not give its state";
  }
  std::vector<char> bytes(saved.data().begin(), saved.data().begin() + values);
  // The length counts bytes without a terminator and is written in the machine's own byte order. A
  // 10-byte path gives values + 4 + 10 + 4 bytes in all.
  const int32 length = static_cast<int32>(music.size());
  bytes.insert(bytes.end(), reinterpret_cast<const char*>(&length),
               reinterpret_cast<const char*>(&length) + sizeof(length));
  bytes.insert(bytes.end(), music.begin(), music.end());
  // Taken from the end, because a path already in the saved state would shift the word's distance
  // from the start.
  bytes.insert(bytes.end(), saved.data().end() - 4, saved.data().end());
  Hosting::MemoryStream project(std::move(bytes));
  if (plugin.component->setState(&project) != kResultOk) return "the plug-in refused the state";
  return {};
}

// The numbers are those of bridgeState(). run waits during 1 and 2 and gives up on 6, so a change
// of numbering must reach both places.
const char* bridgeStateText(int32 state) {
  switch (state) {
    case 0: return "idle";
    case 1: return "requested";
    case 2: return "separating";
    case 3: return "stem loaded, not aligned yet";
    case 4: return "aligned";
    case 5: return "not aligned";
    case 6: return "failed";
  }
  return "unknown";
}

// Describes only the factory's first class, then prints a row per parameter with its limits and
// default converted to plain units.
void listClass(IPluginFactory* factory, IEditController* controller, std::ostream& out) {
  PFactoryInfo fi{};
  factory->getFactoryInfo(&fi);
  PClassInfo ci{};
  factory->getClassInfo(0, &ci);
  FUID cid{};
  std::memcpy(cid.data, ci.cid, 16);
  // Room for 32 hex digits and the terminator.
  char cidText[33];
  cid.toString(cidText);
  out << "Factory vendor:  " << fi.vendor << "\n";
  out << "Class:           " << ci.name << "\n";
  out << "Category:        " << ci.category << "\n";
  out << "Class id:        " << cidText << "\n";
  if (auto* f2 = Hosting::queryAs<IPluginFactory2>(factory)) {
    PClassInfo2 c2{};
    if (f2->getClassInfo2(0, &c2) == kResultOk) {
      out << "Vendor:          " << c2.vendor << "\n";
      out << "Version:         " << c2.version << "\n";
      out << "Subcategories:   " << c2.subCategories << "\n";
      out << "SDK version:     " << c2.sdkVersion << "\n";
    }
    // Stands outside the inner test, so the reference is given back even when getClassInfo2 fails.
    f2->release();
  }
  out << "Parameters:      " << controller->getParameterCount() << "\n";
  out << "  index  id                    name                  minimum    maximum    default\n";
  for (int i = 0; i < controller->getParameterCount(); ++i) {
    ParameterInfo info{};
    controller->getParameterInfo(i, info);
    const char* id = i < kParamCount ? kParamTable[i].id : "?";
    // setw holds for one item only, but left and right stick, so right has to be restored for the
    // numbers and for the index of the next row.
    out << "  " << std::setw(5) << i << "  " << std::left << std::setw(22) << id << std::setw(20)
        << utf8(info.title) << std::right << std::setw(10)
        << controller->normalizedParamToPlain(i, 0.0) << " " << std::setw(10)
        << controller->normalizedParamToPlain(i, 1.0) << " " << std::setw(10)
        << controller->normalizedParamToPlain(i, info.defaultNormalizedValue) << "\n";
  }
}

}  // namespace

namespace {

// A sound file (libsndfile) that closes itself when it goes out of scope.
class SoundFile {
 public:
  SoundFile(const std::string& path, int mode, SF_INFO& info)
      : file_(sf_open(path.c_str(), mode, &info)) {}
  ~SoundFile() { (void)close(); }
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;

  explicit operator bool() const { return file_ != nullptr; }
  SNDFILE* get() const { return file_; }
  // Closes the file now; false when closing failed (what was written did not reach it).
  bool close() {
    if (file_ == nullptr) return true;
    const bool ok = sf_close(file_) == 0;
    file_ = nullptr;
    return ok;
  }

 private:
  SNDFILE* file_;
};

// The --set parameters by id, in their own units, as host changes for the instance. Returns
// kExitOk, or kExitUsage after saying which one is refused.
int parameterChanges(const RenderOptions& o, Hosting::PluginInstance& plugin,
                     Hosting::ParameterChanges& changes, std::ostream& err) {
  for (const auto& [id, value] : o.sets) {
    const int index = findParam(id.c_str());
    if (index < 0) {
      err << "sorvex-render: unknown parameter id '" << id << "' (--list shows them)\n";
      return kExitUsage;
    }
    const double lo = plugin.controller->normalizedParamToPlain(index, 0.0);
    const double hi = plugin.controller->normalizedParamToPlain(index, 1.0);
    if (value < lo || value > hi) {
      err << "sorvex-render: " << id << "=" << value << " is outside " << lo << " to " << hi << "\n";
      return kExitUsage;
    }
    changes.set(static_cast<ParamID>(index), plugin.controller->plainParamToNormalized(index, value));
  }
  return kExitOk;
}

// What the component tells through our vendor interfaces; each is null when not asked for or
// not answered. Releases what it holds.
struct Reports {
  sorvex::IDemusicStatus* demusic = nullptr;
  sorvex::IDemusicReason* demusicReason = nullptr;
  sorvex::ICleanStatus* clean = nullptr;
  sorvex::ICleanHistory* cleanHistory = nullptr;

  Reports() = default;
  Reports(const Reports&) = delete;
  Reports& operator=(const Reports&) = delete;
  ~Reports() {
    for (FUnknown* u :
         std::initializer_list<FUnknown*>{demusic, demusicReason, clean, cleanHistory}) {
      if (u) u->release();
    }
  }
};

// A text that the component copies out through read(text, size), which returns its length.
template <typename Read>
std::string textFrom(Read read) {
  std::string text(static_cast<size_t>(std::max<int32>(read(nullptr, 0), 0)), '\0');
  read(text.data(), static_cast<int32>(text.size()) + 1);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// Why De-music failed, as the bridge keeps it; a fixed text when the bundle does not tell.
std::string demusicReason(const Reports& r) {
  std::string why;
  if (r.demusicReason) {
    why = textFrom([&](char* t, int32 n) { return r.demusicReason->demusicFailureReason(t, n); });
  }
  return why.empty() ? "it could not be read from the cache or separated" : why;
}

// Offline, the render waits for the music file's stem, found in the cache or separated; false
// (said on err) when there is none.
bool waitForStem(const Reports& r, const RenderOptions& o, std::ostream& err) {
  int32 state = r.demusic->bridgeState();
  while (state == 1 || state == 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    state = r.demusic->bridgeState();
  }
  if (state != 6) return true;
  err << "sorvex-render: no stem for the music file '" << o.music << "': " << demusicReason(r)
      << "\n";
  return false;
}

// The file being rendered and where its output goes.
struct RenderStream {
  SNDFILE* in = nullptr;
  SNDFILE* out = nullptr;
  int channels = 1;
  double rate = 0.0;
  int64 frames = 0;
  int64 latency = 0;
};

struct StreamResult {
  int exitCode = kExitOk;
  int64 written = 0;
  bool readFailed = false;
  // Real time, with Duvav Ezeve asked for: its ICleanStatus state once the file had gone in.
  int32 cleanStateAtFileEnd = -1;
};

// Hands the settings over as host changes with the block that carries them, and mirrors them
// to the controller, as a host does.
void sendChanges(Hosting::PluginInstance& plugin, Hosting::ParameterChanges& changes) {
  for (int32 i = 0; i < changes.getParameterCount(); ++i) {
    IParamValueQueue* q = changes.getParameterData(i);
    int32 offset = 0;
    ParamValue v = 0.0;
    if (q->getPoint(q->getPointCount() - 1, offset, v) == kResultOk) {
      plugin.controller->setParamNormalized(q->getParameterId(), v);
    }
  }
}

// The stream fed to the plug-in: kPrimeFrames of silence in blocks of at most the block size
// (the first block after a prepare takes the parameters as they are, so the settings arrive as
// host changes with the first block of the file), the file, then silence for the latency. The
// output is kept from the priming plus the latency on, so that it lines up with the input. The
// priming's length does not follow the block size: Duvav Ezeve works on 10 ms frames counted
// from the stream's start, so a file that started at another sample would meet other frame
// edges and come out a little different with every block size.
StreamResult renderStream(const RenderOptions& o, Hosting::PluginInstance& plugin,
                          const RenderStream& s, Hosting::ParameterChanges& changes,
                          sorvex::ICleanStatus* clean, std::ostream& err) {
  const int32 mode = o.realtime ? kRealtime : kOffline;
  const int block = o.block;
  const int channels = s.channels;
  const int64 prime = kPrimeFrames;
  const int64 total = prime + s.frames + s.latency;
  const int64 keepFrom = prime + s.latency;
  std::vector<float> interleaved(static_cast<size_t>(block) * channels);
  std::vector<float> inBuf[2] = {std::vector<float>(block), std::vector<float>(block)};
  std::vector<float> outBuf[2] = {std::vector<float>(block), std::vector<float>(block)};
  std::vector<float> outInterleaved(static_cast<size_t>(block) * channels);
  float* inPtrs[2] = {inBuf[0].data(), inBuf[1].data()};
  float* outPtrs[2] = {outBuf[0].data(), outBuf[1].data()};
  Hosting::BlockRecord record(s.rate);

  const bool showProgress = s.frames > static_cast<sf_count_t>(10 * s.rate);
  int lastPercent = -1;
  const auto start = std::chrono::steady_clock::now();
  StreamResult r;
  int64 fed = 0;
  bool firstAfterPrime = true;
  while (fed < total) {
    // The last priming block ends where the file starts.
    const int64 until = fed < prime ? prime : total;
    const int n = static_cast<int>(std::min<int64>(block, until - fed));
    for (int c = 0; c < 2; ++c) std::fill_n(inBuf[c].data(), n, 0.0f);
    // Frames of the file inside this block.
    const int64 fileStart = std::max<int64>(fed, prime);
    const int64 fileEnd = std::min<int64>(fed + n, prime + s.frames);
    if (fileEnd > fileStart) {
      const sf_count_t want = fileEnd - fileStart;
      const sf_count_t got = sf_readf_float(s.in, interleaved.data(), want);
      if (got != want) r.readFailed = true;
      const int at = static_cast<int>(fileStart - fed);
      for (sf_count_t k = 0; k < got; ++k) {
        for (int c = 0; c < channels; ++c) inBuf[c][at + k] = interleaved[k * channels + c];
      }
    }

    const bool withChanges = fed >= prime && firstAfterPrime;
    ProcessData& d = record.fill(inPtrs, channels, outPtrs, channels,
                                 {.frames = n, .mode = mode, .position = fed,
                                  .changes = withChanges ? &changes : nullptr});
    if (withChanges) {
      firstAfterPrime = false;
      sendChanges(plugin, changes);
    }
    if (plugin.processor->process(d) != kResultOk) {
      err << "sorvex-render: the plug-in failed to process a block\n";
      r.exitCode = kExitFailure;
      break;
    }

    // Frames of the output to keep.
    const int64 keepStart = std::max<int64>(fed, keepFrom);
    const int64 keepEnd = std::min<int64>(fed + n, keepFrom + s.frames);
    if (keepEnd > keepStart) {
      const int at = static_cast<int>(keepStart - fed);
      const int64 count = keepEnd - keepStart;
      for (int64 k = 0; k < count; ++k) {
        for (int c = 0; c < channels; ++c) outInterleaved[k * channels + c] = outBuf[c][at + k];
      }
      r.written += sf_writef_float(s.out, outInterleaved.data(), count);
    }
    fed += n;
    // In real time nothing waits for Duvav Ezeve's model: whether it was still loading when the
    // file had gone in tells why a stage that never ran did not.
    if (o.realtime && clean != nullptr && r.cleanStateAtFileEnd < 0 && fed >= prime + s.frames) {
      r.cleanStateAtFileEnd = clean->cleanState();
    }

    if (o.realtime) {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(fed / s.rate));
    }
    if (showProgress) {
      const int percent = static_cast<int>(100 * fed / total);
      if (percent / 5 != lastPercent / 5) {
        err << "\rsorvex-render: " << std::setw(3) << percent << "%" << std::flush;
        lastPercent = percent;
      }
    }
  }
  if (showProgress) err << "\n";
  return r;
}

// What the component tells about Duvav Ezeve after the render of s; r.clean is not null.
CleanReport cleanReport(const Reports& r, const RenderOptions& o, const RenderStream& s,
                        const StreamResult& done) {
  sorvex::ICleanStatus* c = r.clean;
  CleanReport report;
  report.state = c->cleanState();
  report.failure = c->cleanFailure();
  report.modelPath = textFrom([c](char* t, int32 n) { return c->cleanModelPath(t, n); });
  report.realtime = o.realtime;
  report.stateAtFileEnd = done.cleanStateAtFileEnd;
  report.fileSeconds = static_cast<double>(s.frames) / s.rate;
  if (r.cleanHistory) {
    report.stalls = r.cleanHistory->cleanStalls();
    report.stalledSeconds = static_cast<double>(r.cleanHistory->cleanStalledSamples()) / s.rate;
    // The file goes in after the priming (see renderStream).
    const int64 dry = r.cleanHistory->cleanDrySamplesAtStart() - kPrimeFrames;
    report.loadingSeconds = static_cast<double>(std::max<int64>(dry, 0)) / s.rate;
  }
  return report;
}

// Renders the input file through the instance into the output file; afterwards reports asks
// whether Duvav Ezeve ran and tells De-music's last state.
int renderFile(const RenderOptions& o, Hosting::PluginInstance& plugin, const Reports& reports,
               Hosting::ParameterChanges& changes, std::ostream& out, std::ostream& err) {
  SF_INFO inInfo{};
  SoundFile in(o.input, SFM_READ, inInfo);
  if (!in) {
    err << "sorvex-render: cannot read '" << o.input << "': " << sf_strerror(nullptr) << "\n";
    return kExitFailure;
  }
  if (inInfo.channels < 1 || inInfo.channels > 2) {
    err << "sorvex-render: '" << o.input << "' has " << inInfo.channels
        << " channels; only mono and stereo files can be rendered\n";
    return kExitFailure;
  }
  RenderStream s;
  s.channels = inInfo.channels;
  s.rate = inInfo.samplerate;
  s.frames = inInfo.frames;

  plugin.setChannels(s.channels);
  const int32 mode = o.realtime ? kRealtime : kOffline;
  if (plugin.setup(s.rate, o.block, mode) != kResultOk) {
    err << "sorvex-render: the plug-in refused " << s.rate << " Hz with blocks of " << o.block << "\n";
    return kExitFailure;
  }
  plugin.start();
  s.latency = plugin.processor->getLatencySamples();

  if (reports.demusic && !o.realtime && !waitForStem(reports, o, err)) {
    plugin.stop();
    return kExitFailure;
  }

  SF_INFO outInfo{};
  outInfo.samplerate = inInfo.samplerate;
  outInfo.channels = s.channels;
  // The input's sample format when it is PCM or float; a compressed input (FLAC, Ogg, MP3)
  // gives 32-bit floats.
  const int sub = inInfo.format & SF_FORMAT_SUBMASK;
  const bool plain = sub == SF_FORMAT_PCM_16 || sub == SF_FORMAT_PCM_24 ||
                     sub == SF_FORMAT_PCM_32 || sub == SF_FORMAT_PCM_U8 ||
                     sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
  outInfo.format = SF_FORMAT_WAV | (plain ? sub : SF_FORMAT_FLOAT);
  if (!sf_format_check(&outInfo)) outInfo.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SoundFile outFile(o.output, SFM_WRITE, outInfo);
  if (!outFile) {
    err << "sorvex-render: cannot write '" << o.output << "': " << sf_strerror(nullptr) << "\n";
    plugin.stop();
    return kExitFailure;
  }
  sf_command(outFile.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);

  s.in = in.get();
  s.out = outFile.get();
  const StreamResult r = renderStream(o, plugin, s, changes, reports.clean, err);
  std::optional<CleanReport> clean;
  if (reports.clean) clean = cleanReport(reports, o, s, r);
  const std::string cleanMissing = clean ? cleanProblem(*clean) : std::string();
  plugin.stop();
  (void)in.close();
  int exitCode = r.exitCode;
  if (!outFile.close() || r.written != s.frames) {
    if (exitCode == kExitOk) err << "sorvex-render: writing '" << o.output << "' failed\n";
    exitCode = kExitFailure;
  }
  if (r.readFailed && exitCode == kExitOk) {
    err << "sorvex-render: '" << o.input << "' could not be read to its end\n";
    exitCode = kExitFailure;
  }
  if (exitCode == kExitOk) {
    out << "Rendered " << s.frames << " frames at " << s.rate << " Hz (" << s.channels
        << (s.channels == 1 ? " channel" : " channels") << ", latency " << s.latency
        << " samples removed, " << (o.realtime ? "real-time" : "offline") << ") to "
        << o.output << "\n";
    if (reports.demusic) {
      const int32 state = reports.demusic->bridgeState();
      out << "De-music: " << bridgeStateText(state) << " (state " << state << ")";
      if (state == 6) out << ": " << demusicReason(reports);
      out << "\n";
    }
    if (clean) {
      if (const std::string note = cleanLoadingNote(*clean); !note.empty()) out << note << "\n";
    }
  }
  if (!cleanMissing.empty()) {
    err << "sorvex-render: " << cleanMissing;
    if (exitCode == kExitOk) {
      err << " in '" << o.output << "'";
      exitCode = kExitCleanNotRun;
    }
    err << "\n";
  }
  return exitCode;
}

}  // namespace

int run(const RenderOptions& o, std::ostream& out, std::ostream& err) {
  Hosting::Module module;
  if (!module.load(o.bundle)) {
    err << "sorvex-render: cannot load the bundle '" << o.bundle << "': " << module.error() << "\n";
    return kExitFailure;
  }
  Hosting::PluginInstance plugin(module);
  if (!plugin.ok()) {
    err << "sorvex-render: the bundle '" << o.bundle << "' did not create a plug-in instance\n";
    return kExitFailure;
  }
  const std::string mismatch = checkParameters(plugin.controller);
  if (!mismatch.empty()) {
    err << "sorvex-render: " << mismatch << "\n";
    return kExitFailure;
  }
  if (o.list) {
    listClass(module.factory(), plugin.controller, out);
    if (o.input.empty()) return kExitOk;
  }

  Hosting::ParameterChanges changes;
  if (const int code = parameterChanges(o, plugin, changes, err); code != kExitOk) return code;

  // The music file's path reaches the instance in its state, as from a saved project.
  Reports reports;
  if (!o.music.empty()) {
    const std::string refused = restoreWithMusic(plugin, o.music);
    if (!refused.empty()) {
      err << "sorvex-render: " << refused << "\n";
      return kExitFailure;
    }
    reports.demusic = Hosting::queryAs<sorvex::IDemusicStatus>(plugin.component);
    if (!reports.demusic) {
      err << "sorvex-render: the bundle '" << o.bundle << "' does not report its De-music state\n";
      return kExitFailure;
    }
    reports.demusicReason = Hosting::queryAs<sorvex::IDemusicReason>(plugin.component);
  }
  // Asked only when the settings want Duvav Ezeve; a bundle that does not tell is taken at its
  // word.
  if (asksForClean(o)) {
    reports.clean = Hosting::queryAs<sorvex::ICleanStatus>(plugin.component);
    if (reports.clean) {
      reports.cleanHistory = Hosting::queryAs<sorvex::ICleanHistory>(plugin.component);
    }
  }
  return renderFile(o, plugin, reports, changes, out, err);
}

}  // namespace sorvex::render
