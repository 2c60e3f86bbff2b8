#pragma once
// Golden-data fixtures: a manifest.json naming each tensor's raw float32 file, shape and
// streaming axis, and per network its inputs, outputs and their expected delays.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/nn/nn.h"

namespace nn::test {

struct GoldenTensor {
  std::vector<int64_t> shape;
  int axis = -1;  // streaming axis
  std::vector<float> values;
  int64_t frames() const { return shape[size_t(axis)]; }
  // Copies frame t (along the streaming axis) into dst, which holds one frame.
  void frame(int64_t t, float* dst) const;
  float at(int64_t t, size_t k) const;  // element k of frame t
  size_t frameSize() const;
};

struct GoldenNetwork {
  std::string file;
  std::vector<std::string> inputs, outputs;
  std::map<std::string, int64_t> delay;
  // Final frames of an output that depend on zero padding after the end of an inner value,
  // which a stream cannot know of: not compared.
  std::map<std::string, int64_t> tail;
};

struct Golden {
  std::string dir;
  std::map<std::string, GoldenTensor> tensors;
  std::vector<GoldenNetwork> networks;
};

Golden loadGolden(const std::string& dir, const std::string& manifest = "golden/manifest.json");
std::vector<uint8_t> readFile(const std::string& path);

// Prepares a network of the fixture the way the library does: facts, names, analysis,
// simplification, streaming conversion and optimisation.
Model prepare(const Golden& g, const GoldenNetwork& net, bool optimise = true);

struct Mismatch {
  std::string output;
  int64_t frame = -1;
  size_t index = 0;
  float got = 0, want = 0;
  int64_t compared = 0;  // frames compared
};

// Runs the network frame by frame over the golden inputs (zeros after their end) and compares
// every output frame the full sequence defines. Returns the first mismatch, if any (frame -1).
// Output frames that runAndCompare compares for a network.
int64_t expectedFrames(const Golden& g, const GoldenNetwork& net);

Mismatch runAndCompare(const Golden& g, const GoldenNetwork& net, Model& model, Plan& plan,
                       float rel = 1e-4f, float abs = 1e-5f);

// The network of the fixture stored in `file`, or null.
const GoldenNetwork* findNetwork(const Golden& g, const std::string& file);

// Test expectations: the prepared network reports the manifest's delay for every output and its
// stream reproduces every full-sequence frame.
void expectStreamsLikeFullSequence(const Golden& g, const GoldenNetwork& net, bool optimise = true);

// Test expectations: two plans of the prepared network run side by side (nn::runTogether) on
// two different streams, the second starting a few frames later, give every output of every
// frame to the bit as the same streams through plans run alone, in single and half precision.
void expectPairedRunsLikeSingle(const Golden& g, const GoldenNetwork& net);

}  // namespace nn::test
