// The library's C interface: nine plain functions around one opaque handle, and the internal
// ones of sieve_internal.h. Every function catches everything at this boundary; no input ends
// the calling process.
#include "libsieve/include/sieve.h"
#include "libsieve/include/sieve_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <string>

#include "libsieve/src/infer/network_runtime.h"
#include "libsieve/src/lib/model_archive.h"
#include "libsieve/src/logging/channel_logger.h"
#include "libsieve/src/logging/log_channel.h"
#include "platform/os/denormals.h"

// Turns C calls into work on a heap object that pairs one network runtime with an optional log
// receiver. Creation checks the arguments, sets up logging, loads the archive and builds the
// runtime, in that order; sieve_free ends the object's life. The frame functions hand the caller's
// buffers to the runtime as spans sized from the runtime itself, so a buffer that is too short
// cannot be noticed here. Failures arrive as error values or exceptions, and both end in a report
// and a neutral result.
struct SieveState {
  sieve::NetworkRuntime runtime;
  std::optional<sieve::logging::Receiver> log_receiver;
};

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kSilentLsnr = -15.0f;  // what a skipped silent frame reports

// One failure line on standard error: "libsieve: text" or "libsieve: text: cause".
void report(const char* text, const std::string& cause = {}) noexcept {
  // Building the line can run out of memory, and an exception leaving a noexcept function would
  // end the process, so the fallback writes a fixed text that needs no string.
  try {
    std::string line = "libsieve: ";
    line += text;
    if (!cause.empty()) {
      line += ": ";
      line += cause;
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fputs("libsieve: out of memory\n", stderr);
  }
}

// Rethrows the exception in flight to sort it by type. It may be called only from inside a catch
// block: with no exception in flight, the bare throw ends the process.
void report_exception(const char* where) noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    report(where, e.what());
  } catch (...) {
    report(where, "unknown exception");
  }
}

// Returns true when the pointer is refused, so checks chained with || stop at the first null and
// write one line.
bool refuse_null(const void* p) noexcept {
  if (p != nullptr) return false;
  report("Invalid pointer");
  return true;
}

SieveState* create(const char* model_path, float atten_lim_db, const char* log_level) {
  using namespace sieve;
  if (model_path == nullptr) {
    report("Invalid pointer", "model path is null");
    return nullptr;
  }
  const std::string path(model_path);
  std::string why;
  if (!valid_utf8(path, &why)) {
    report("Model path is not valid UTF-8", why);
    return nullptr;
  }

  std::optional<logging::Receiver> receiver;
  if (log_level != nullptr) {
    const std::string level_text(log_level);
    // Two bad levels end differently: text that is not UTF-8 writes a line and creation goes on
    // without a receiver, while valid text that names no level makes creation fail before the
    // model is loaded.
    if (!valid_utf8(level_text, &why)) {
      std::string line = "Could not parse log_level " + why + "\n";
      std::fwrite(line.data(), 1, line.size(), stderr);
    } else {
      const auto level = logging::parse_level(level_text);
      if (!level) {
        report("Could not parse log level", "\"" + level_text + "\"");
        return nullptr;
      }
      auto channel = logging::make_channel();
      // Only the first handle with a level installs the logger; later ones keep a receiver
      // whose sender is dropped here.
      logging::install_channel_logger(std::move(channel.sender), *level);
      receiver = std::move(channel.receiver);
    }
  }

  EnhanceSettings settings;
  // One channel per handle is why the frame functions pass a row count of 1 and stereo takes two
  // handles.
  settings.channels = 1;
  settings.post_filter_beta = 0.0f;
  settings.atten_lim_db = atten_lim_db;
  settings.min_lsnr_db = -15.0f;
  settings.max_lsnr_stage1_db = 35.0f;
  settings.max_lsnr_stage2_db = 35.0f;
  settings.mask_reduction = MaskReduction::Max;
  settings.post_filter = false;
  settings.half_weights = SIEVE_HALF_WEIGHTS != 0;

  auto archive = ModelArchive::from_path(path);
  if (!archive) {
    report("Could not load model from path", archive.error().text);
    return nullptr;
  }
  auto runtime = NetworkRuntime::create(std::move(archive.value()), settings);
  if (!runtime) {
    report("Could not initialize Sieve runtime.", runtime.error().text);
    return nullptr;
  }
  return new SieveState{std::move(runtime.value()), std::move(receiver)};
}

char* next_log_msg(SieveState* st) {
  using namespace sieve::logging;
  if (!st->log_receiver) return nullptr;
  LogEntry entry;
  switch (st->log_receiver->try_recv(entry)) {
    case RecvStatus::Empty:
      return nullptr;
    // The caller gets the same NULL as for an empty queue; only standard error tells the two
    // apart.
    case RecvStatus::Disconnected:
      std::fputs("SV logger disconnected unexpectetly!\n", stderr);
      return nullptr;
    case RecvStatus::Entry:
      break;
  }
  std::string text = format_entry(entry);
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) {
    // The part before the zero byte is handed out.
    report("Failed to convert log message to CString");
    text.resize(zero);
  }
  // The copy comes from malloc because sieve_free_log_msg releases it with free. The extra byte
  // holds the terminator: a text of 3 characters takes 4 bytes.
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    report("Failed to convert log message to CString", "out of memory");
    return nullptr;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace

extern "C" {

SieveState* sieve_create(const char* model_path, float atten_lim_db, const char* log_level) {
  try {
    return create(model_path, atten_lim_db, log_level);
  } catch (...) {
    report_exception("Could not initialize Sieve runtime.");
    return nullptr;
  }
}

void sieve_free(SieveState* st) {
  if (st == nullptr) return;
  try {
    delete st;
  } catch (...) {
    report_exception("sieve_free");
  }
}

uint64_t sieve_get_frame_length(SieveState* st) {
  if (refuse_null(st)) return 0;
  return st->runtime.hop_size;
}

// A null argument returns before anything is written. After that, an error value and an exception
// both fall through to the fill at the end, so a failed frame leaves zeros and not stale samples.
float sieve_process_frame(SieveState* st, const float* input, float* output) {
  if (refuse_null(st) || refuse_null(input) || refuse_null(output)) return kNaN;
  const size_t n = st->runtime.hop_size;
  try {
    sorvex::os::ScopedDenormalFlush flush_denormals;
    auto r = st->runtime.process_frame({input, n}, 1, {output, n}, 1);
    if (r) return r.value();
    report("Failed to process SV frame", r.error().text);
  } catch (...) {
    report_exception("Failed to process SV frame");
  }
  std::fill(output, output + n, 0.0f);
  return kNaN;
}

// Returns 1 when the arguments are refused, with both outputs untouched, and 2 when at least one
// frame failed. The results start as NaN, so an exit that does not set them already reports
// failure.
int sieve_process_frame_pair(SieveState* a, SieveState* b, const float* input_a,
                             const float* input_b, float* output_a, float* output_b,
                             float* result_a, float* result_b) {
  if (result_a != nullptr) *result_a = kNaN;
  if (result_b != nullptr) *result_b = kNaN;
  if (refuse_null(a) || refuse_null(b) || refuse_null(input_a) || refuse_null(input_b) ||
      refuse_null(output_a) || refuse_null(output_b)) {
    return 1;
  }
  if (a == b) {
    report("Failed to process SV frame pair", "the same handle twice");
    return 1;
  }
  const size_t na = a->runtime.hop_size;
  const size_t nb = b->runtime.hop_size;
  // Declared outside the try so that the clearing below can read them. An exception from the pair
  // call leaves both false and clears both outputs, while an error in one frame leaves the other
  // channel's output intact.
  bool ok_a = false, ok_b = false;
  try {
    sorvex::os::ScopedDenormalFlush flush_denormals;
    auto [ra, rb] = sieve::NetworkRuntime::process_frame_pair(
        a->runtime, {{input_a, na}, 1, {output_a, na}, 1}, b->runtime,
        {{input_b, nb}, 1, {output_b, nb}, 1});
    if (ra) {
      ok_a = true;
      if (result_a != nullptr) *result_a = ra.value();
    } else {
      report("Failed to process SV frame", ra.error().text);
    }
    if (rb) {
      ok_b = true;
      if (result_b != nullptr) *result_b = rb.value();
    } else {
      report("Failed to process SV frame", rb.error().text);
    }
  } catch (...) {
    report_exception("Failed to process SV frame");
  }
  if (!ok_a) std::fill(output_a, output_a + na, 0.0f);
  if (!ok_b) std::fill(output_b, output_b + nb, 0.0f);
  return ok_a && ok_b ? 0 : 2;
}

// Works on the runtime's spectrum directly, without the level test, analysis, rings and synthesis
// of process_frame. A return of NaN leaves *gains and *coefs as the caller set them.
float sieve_process_frame_raw(SieveState* st, const float* input, float** gains, float** coefs) {
  if (refuse_null(st) || refuse_null(input)) return kNaN;
  try {
    sorvex::os::ScopedDenormalFlush flush_denormals;
    sieve::NetworkRuntime& rt = st->runtime;
    // A spectrum with a NaN or an infinity is silence.
    const std::span<const float> spectrum(input, rt.n_freqs * 2);
    sieve::Status set = rt.set_input_spectrum(spectrum);
    if (!set) {
      report("Failed to set input spectrum", set.error().text);
      return kNaN;
    }
    // The input is const, so the zeros go into the runtime's own spectrum. This must happen before
    // run_models, or a NaN could enter the networks' state and spoil later frames.
    if (!sieve::all_finite(spectrum)) std::fill(rt.spectrum.begin(), rt.spectrum.end(), 0.0f);
    auto run = rt.run_models();
    if (!run) {
      report("Failed to process SV spectral frame", run.error().text);
      return kNaN;
    }
    sieve::NetworkOutput out = run.value();
    if (!out.finite) {
      // The networks' state has become non-finite: start again, and this frame suppresses.
      (void)rt.reset();
      out = sieve::NetworkOutput{};
      out.lsnr = kSilentLsnr;
    }
    if (gains != nullptr) {
      // Gains with a buffer are copied, no gains sets the caller's pointer to null, and gains
      // without a buffer write nothing. A pointer nulled by one frame must be set again before the
      // next call, or that frame's gains are lost. The coefficients follow the same scheme.
      if (out.has_gains && *gains != nullptr) {
        const size_t n = std::min<size_t>(rt.nb_erb, out.gains.size());
        std::copy_n(out.gains.begin(), n, *gains);
      } else if (!out.has_gains) {
        *gains = nullptr;
      }
    }
    if (coefs != nullptr) {
      if (out.has_coefs && *coefs != nullptr) {
        // The network yields [bin][order]; the caller's buffer is [order][bin].
        const size_t order = rt.sv_order;
        const size_t bins = rt.nb_sv;
        float* dst = *coefs;
        // With order 5 and 96 bins, k = 1 and f = 2 read floats 22 and 23, from (2 * 5 + 1) * 2,
        // and write floats 196 and 197, from (1 * 96 + 2) * 2.
        for (size_t k = 0; k < order; ++k) {
          for (size_t f = 0; f < bins; ++f) {
            dst[(k * bins + f) * 2] = out.coefs[(f * order + k) * 2];
            dst[(k * bins + f) * 2 + 1] = out.coefs[(f * order + k) * 2 + 1];
          }
        }
      } else if (!out.has_coefs) {
        *coefs = nullptr;
      }
    }
    return out.lsnr;
  } catch (...) {
    report_exception("Failed to process SV spectral frame");
  }
  return kNaN;
}

void sieve_set_atten_lim(SieveState* st, float lim_db) {
  if (refuse_null(st)) return;
  try {
    st->runtime.set_atten_lim(lim_db);
  } catch (...) {
    report_exception("sieve_set_atten_lim");
  }
}

void sieve_set_post_filter_beta(SieveState* st, float beta) {
  if (refuse_null(st)) return;
  try {
    st->runtime.set_post_filter_beta(beta);
  } catch (...) {
    report_exception("sieve_set_post_filter_beta");
  }
}

char* sieve_next_log_msg(SieveState* st) {
  if (refuse_null(st)) return nullptr;
  try {
    return next_log_msg(st);
  } catch (...) {
    report_exception("Failed to convert log message to CString");
  }
  return nullptr;
}

void sieve_free_log_msg(char* msg) { std::free(msg); }

// Returns 1 for a null handle and 2 for a failed reset. Only the runtime is touched, so the log
// receiver keeps its place.
int sieve_reset(SieveState* st) {
  if (refuse_null(st)) return 1;
  try {
    sieve::Status s = st->runtime.reset();
    if (s) return 0;
    report("Failed to reset the stream", s.error().text);
  } catch (...) {
    report_exception("Failed to reset the stream");
  }
  return 2;
}

}  // extern "C"
