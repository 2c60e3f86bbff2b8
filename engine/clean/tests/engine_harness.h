#pragma once
// Drives a CleanEngine sample by sample, the way the chain does, and keeps every output.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "engine/clean/clean_engine.h"

namespace clean_test {

struct Pair {
  float l = 0.0f;
  float r = 0.0f;
};

// Two tones on the left, one on the right: smooth enough that resampling stays accurate.
inline Pair tone(int64_t k, double fs) {
  const double t = static_cast<double>(k) / fs;
  const double pi2 = 2.0 * M_PI;
  return {static_cast<float>(0.5 * std::sin(pi2 * 440.0 * t) + 0.2 * std::sin(pi2 * 1300.0 * t + 0.3)),
          static_cast<float>(0.4 * std::sin(pi2 * 620.0 * t + 1.0))};
}

// Slow tones: linear interpolation of the dry pair is exact to float rounding for them, so
// wet and dry can be compared sample for sample, while a lag of 0.01 sample still shows.
inline Pair slow(int64_t k, double fs) {
  const double t = static_cast<double>(k) / fs;
  const double pi2 = 2.0 * M_PI;
  return {static_cast<float>(0.5 * std::sin(pi2 * 30.0 * t) + 0.3 * std::sin(pi2 * 7.0 * t + 0.3)),
          static_cast<float>(0.4 * std::sin(pi2 * 45.0 * t + 1.0))};
}

struct Recording {
  std::vector<float> inL, inR, outL, outR, dryL, dryR, refL, refR;
  size_t size() const { return outL.size(); }
};

class Harness {
 public:
  explicit Harness(std::function<Pair(int64_t)> signal)
      : engine(std::make_unique<port_clean_full::CleanEngine>()), signal_(std::move(signal)) {}

  // Feeds whole frames; sample indices continue from the previous call.
  void feed(int frames, bool disabled = false) {
    const int n = engine->frameLength();
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < n; ++i) {
        const Pair in = signal_(next_++);
        float l = in.l, r = in.r, refL = -1.0f, refR = -1.0f, dryL = -1.0f, dryR = -1.0f;
        engine->processSample(l, r, refL, refR, disabled, dryL, dryR);
        rec.inL.push_back(in.l);
        rec.inR.push_back(in.r);
        rec.outL.push_back(l);
        rec.outR.push_back(r);
        rec.dryL.push_back(dryL);
        rec.dryR.push_back(dryR);
        rec.refL.push_back(refL);
        rec.refR.push_back(refR);
      }
    }
  }

  // Sample index (in the recording) of the first sample of frame `frame`.
  size_t frameStart(int frame) const {
    return static_cast<size_t>(frame) * static_cast<size_t>(engine->frameLength());
  }

  bool waitFor(const std::function<bool()>& done, int ms = 5000) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool waitReady(int ms = 5000) const {
    return waitFor([this] { return engine->ready() || engine->failed(); }, ms) && engine->ready();
  }
  bool waitFailed(int ms = 5000) const { return waitFor([this] { return engine->failed(); }, ms); }

  std::unique_ptr<port_clean_full::CleanEngine> engine;
  Recording rec;

 private:
  std::function<Pair(int64_t)> signal_;
  int64_t next_ = 0;
};

// A file that exists for the duration of a test (the stand-in library never reads it).
class TempModelFile {
 public:
  TempModelFile() {
    static int counter = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("sorvex-clean-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) +
              ".tar.gz"))
                .string();
    std::ofstream(path_) << "model";
  }
  ~TempModelFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Largest change between neighbouring samples of v[from, to).
inline float maxStep(const std::vector<float>& v, size_t from, size_t to) {
  float m = 0.0f;
  for (size_t i = from + 1; i < to; ++i) m = std::max(m, std::fabs(v[i] - v[i - 1]));
  return m;
}

}  // namespace clean_test
