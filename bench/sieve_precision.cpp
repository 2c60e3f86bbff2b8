// Accuracy of the half-precision weights: SNR of the library's output against the clean voice,
// with single- and with half-precision weights, for clean voices mixed with a noise at several
// input SNRs. Not a timing benchmark; built with the benchmarks.
//
//     sieve_precision ARCHIVE NOISE.wav CLEAN.wav... (48 kHz mono)
//
// The output lags by 1440 samples; the first half second (the normalisations' start) is left
// out of every measure.

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "libsieve/src/infer/network_runtime.h"

namespace {

std::vector<float> readMono(const char* path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path, SFM_READ, &info);
  if (f == nullptr || info.channels != 1 || info.samplerate != 48000) {
    std::fprintf(stderr, "%s: not a 48 kHz mono file\n", path);
    std::exit(2);
  }
  std::vector<float> x(static_cast<size_t>(info.frames));
  sf_readf_float(f, x.data(), info.frames);
  sf_close(f);
  return x;
}

double energy(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return e;
}

std::vector<float> enhance(const char* archive, bool half, float limit, const std::vector<float>& x) {
  auto a = sieve::ModelArchive::from_path(archive);
  if (!a) std::exit(3);
  sieve::EnhanceSettings s;
  s.atten_lim_db = limit;
  s.half_weights = half;
  auto rt = sieve::NetworkRuntime::create(std::move(a.value()), s);
  if (!rt) std::exit(4);
  std::vector<float> y(x.size(), 0.0f);
  for (size_t f = 0; f + 480 <= x.size(); f += 480)
    (void)rt->process_frame(std::span(x).subspan(f, 480), 1, std::span(y).subspan(f, 480), 1);
  return y;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: sieve_precision ARCHIVE NOISE.wav CLEAN.wav...\n");
    return 2;
  }
  const std::vector<float> noise = readMono(argv[2]);
  std::printf("limit  input SNR  SNR in   out single  out half  half - single (dB)\n");
  for (float limit : {100.0f, 36.0f}) {
    for (double snr : {-5.0, 0.0, 5.0, 10.0, 20.0}) {
      double in = 0, outS = 0, outH = 0, worst = 0;
      const int count = argc - 3;
      for (int c = 3; c < argc; ++c) {
        const std::vector<float> clean = readMono(argv[c]);
        const size_t n = std::min(clean.size(), noise.size()) / 480 * 480;
        const size_t from = 24000;
        const double gain = std::sqrt(energy(clean, 0, n) / energy(noise, 0, n) / std::pow(10.0, snr / 10));
        std::vector<float> mix(n);
        for (size_t i = 0; i < n; ++i) mix[i] = clean[i] + float(gain) * noise[i];
        auto measure = [&](const std::vector<float>& y, size_t delay) {
          double e = 0, s = 0;
          for (size_t i = from; i + delay < n; ++i) {
            const double d = double(y[i + delay]) - clean[i];
            e += d * d;
            s += double(clean[i]) * clean[i];
          }
          return 10 * std::log10(s / e);
        };
        in += measure(mix, 0);
        const double s = measure(enhance(argv[1], false, limit, mix), 1440);
        const double h = measure(enhance(argv[1], true, limit, mix), 1440);
        outS += s;
        outH += h;
        worst = std::max(worst, std::fabs(h - s));
      }
      std::printf("%5.0f  %9.0f  %6.2f  %10.3f  %8.3f  %+.4f (worst item %.4f)\n", limit, snr, in / count,
                  outS / count, outH / count, (outH - outS) / count, worst);
    }
  }
  return 0;
}
