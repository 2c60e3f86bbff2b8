/*
 * Loads recorded full-sequence tensors through a JSON manifest and checks that a network run frame
 * by frame reproduces them. Tensors stay whole in memory, in row-major order with the streaming
 * axis at any position, so single frames are gathered or indexed on demand. A network is first
 * prepared into a streaming model, then a plan made from it is fed one frame per run, and each
 * output is matched to its recording after allowing for its delay. The expect functions turn the
 * outcome into test failures and also count the compared frames, so that a comparison that skipped
 * everything cannot pass.
 */
#include "platform/nn/tests/golden.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace nn::test {

// Throws std::runtime_error rather than nn::Error, so a missing fixture is not mistaken for a
// model the engine refuses. The stream-buffer iterators copy raw bytes; formatted reading would
// skip whitespace.
std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

size_t GoldenTensor::frameSize() const { return values.size() / size_t(frames()); }

// Gathers frame t from around the streaming axis into a packed block; dst needs room for
// frameSize() floats. With shape {1, 2, 10, 96} and axis 2, outer is 2 and inner 96, so frame 3 is
// copied from offsets 288 and 1248 to dst + 0 and dst + 96.
void GoldenTensor::frame(int64_t t, float* dst) const {
  int64_t outer = 1, inner = 1;
  for (int k = 0; k < axis; ++k) outer *= shape[size_t(k)];
  for (size_t k = size_t(axis) + 1; k < shape.size(); ++k) inner *= shape[k];
  const int64_t len = frames();
  for (int64_t o = 0; o < outer; ++o)
    std::memcpy(dst + o * inner, values.data() + (o * len + t) * inner, size_t(inner) * sizeof(float));
}

// Reads one value by its position k in the packed block that frame() writes. In a {1, 2, 10, 96}
// tensor streaming along axis 2, t = 3 and k = 100 give o = 1 and q = 4, hence values[(10 + 3) *
// 96 + 4] = values[1252].
float GoldenTensor::at(int64_t t, size_t k) const {
  int64_t inner = 1;
  for (size_t a = size_t(axis) + 1; a < shape.size(); ++a) inner *= shape[a];
  const int64_t o = int64_t(k) / inner, q = int64_t(k) % inner;
  return values[size_t((o * frames() + t) * inner + q)];
}

Golden loadGolden(const std::string& dir, const std::string& manifest) {
  Golden g;
  g.dir = dir;
  const auto bytes = readFile(dir + "/" + manifest);
  const auto j = nlohmann::json::parse(bytes.begin(), bytes.end());
  // Tensor files are found relative to the manifest, model files relative to dir. For "a/b.json"
  // the base ends in "a/"; without a slash, npos + 1 wraps to 0 and the base is dir itself.
  const std::string base = dir + "/" + manifest.substr(0, manifest.rfind('/') + 1);
  for (const auto& [name, t] : j.at("tensors").items()) {
    GoldenTensor gt;
    gt.shape = t.at("shape").get<std::vector<int64_t>>();
    gt.axis = j.at("streaming_axis").at(name).get<int>();
    const auto raw = readFile(base + t.at("file").get<std::string>());
    // The files hold bare 4-byte floats, copied without conversion, so their byte order must be
    // that of the machine.
    gt.values.resize(raw.size() / 4);
    std::memcpy(gt.values.data(), raw.data(), gt.values.size() * 4);
    int64_t n = 1;
    for (auto d : gt.shape) n *= d;
    // frame() and at() compute offsets from the shape alone, so a size that disagrees with it
    // would make them read out of bounds.
    if (size_t(n) != gt.values.size()) throw std::runtime_error("golden tensor " + name + " has the wrong size");
    g.tensors[name] = std::move(gt);
  }
  // The JSON library keeps object keys sorted, so networks come in order of file name, not in the
  // order of the manifest.
  for (const auto& [file, net] : j.at("networks").items()) {
    GoldenNetwork gn;
    gn.file = file;
    gn.inputs = net.at("inputs").get<std::vector<std::string>>();
    gn.outputs = net.at("outputs").get<std::vector<std::string>>();
    // Both maps are optional here, but expectStreamsLikeFullSequence looks up a delay for each
    // output and throws if one is absent.
    if (net.contains("delay")) gn.delay = net.at("delay").get<std::map<std::string, int64_t>>();
    if (net.contains("tail")) gn.tail = net.at("tail").get<std::map<std::string, int64_t>>();
    g.networks.push_back(std::move(gn));
  }
  return g;
}

// The order of steps is fixed: facts and names go in before analyse, and facts are refused once
// the model is in streaming form. Passing optimise = false stops at the form that still takes
// edits.
Model prepare(const Golden& g, const GoldenNetwork& net, bool optimise) {
  const auto bytes = readFile(g.dir + "/" + net.file);
  Model m = Model::load(bytes);
  for (size_t k = 0; k < net.inputs.size(); ++k) {
    // The k-th name in the manifest must belong to the model's input k, as facts are set by
    // position.
    const GoldenTensor& t = g.tensors.at(net.inputs[k]);
    InputFact f;
    for (size_t a = 0; a < t.shape.size(); ++a)
      f.shape.push_back(int(a) == t.axis ? Dim::streaming() : Dim::fixed(t.shape[a]));
    m.setInputFact(k, f);
  }
  m.setInputNames(net.inputs);
  m.setOutputNames(net.outputs);
  m.analyse();
  m.simplify();
  m.toStreaming(1);
  if (optimise) m.optimise();
  return m;
}

// Counts the frames runAndCompare should compare, summed over the outputs, and must leave out the
// same tail frames. Two outputs of 50 frames, one with a tail of 2, give 98.
int64_t expectedFrames(const Golden& g, const GoldenNetwork& net) {
  int64_t n = 0;
  for (const auto& o : net.outputs) {
    auto tail = net.tail.find(o);
    n += g.tensors.at(o).frames() - (tail == net.tail.end() ? 0 : tail->second);
  }
  return n;
}

// The plan must be at the start of its stream. The result describes the first mismatch met in run
// order, with frame -1 when there is none.
Mismatch runAndCompare(const Golden& g, const GoldenNetwork& net, Model& model, Plan& plan,
                       float rel, float abs) {
  Mismatch mm;
  const int64_t frames = g.tensors.at(net.inputs[0]).frames();
  int64_t maxDelay = 0;
  for (size_t o = 0; o < plan.outputCount(); ++o) maxDelay = std::max(maxDelay, model.outputDelay(o));
  const auto names = model.outputNames();
  // Run n yields frame n - delay, so extra runs fed with zeros bring out the last frames. With 10
  // frames and a delay of 2 there are 12 runs, and run 11 gives frame 9.
  for (int64_t n = 0; n < frames + maxDelay; ++n) {
    for (size_t i = 0; i < net.inputs.size(); ++i) {
      const GoldenTensor& t = g.tensors.at(net.inputs[i]);
      auto in = plan.input(i);
      if (in.size() != t.frameSize()) throw std::runtime_error("input frame size differs for " + net.inputs[i]);
      if (n < t.frames()) t.frame(n, in.data());
      else std::fill(in.begin(), in.end(), 0.f);
    }
    plan.run();
    for (size_t o = 0; o < plan.outputCount(); ++o) {
      auto it = g.tensors.find(names[o]);
      // An output without a recording is passed over, not reported; a caller notices only through
      // the number of compared frames.
      if (it == g.tensors.end()) continue;
      const GoldenTensor& want = it->second;
      const int64_t t = n - model.outputDelay(o);
      auto tail = net.tail.find(names[o]);
      const int64_t last = want.frames() - (tail == net.tail.end() ? 0 : tail->second);
      if (t < 0 || t >= last) continue;
      const auto got = plan.output(o).f32();
      if (got.size() != want.frameSize()) throw std::runtime_error("output frame size differs for " + names[o]);
      for (size_t k = 0; k < got.size(); ++k) {
        const float w = want.at(t, k);
        // Written as a negated <= so that a NaN, for which every comparison is false, counts as a
        // mismatch.
        if (!(std::fabs(got[k] - w) <= abs + rel * std::fabs(w))) {
          if (mm.frame < 0) mm = {names[o], t, k, got[k], w, mm.compared};
        }
      }
      mm.compared++;
    }
  }
  return mm;
}

// The pointer refers into g.networks, so it holds only as long as g lives and its list is not
// changed.
const GoldenNetwork* findNetwork(const Golden& g, const std::string& file) {
  for (const auto& n : g.networks)
    if (n.file == file) return &n;
  return nullptr;
}

void expectStreamsLikeFullSequence(const Golden& g, const GoldenNetwork& net, bool optimise) {
  Model m = prepare(g, net, optimise);
  ASSERT_EQ(m.outputCount(), net.outputs.size());
  for (size_t o = 0; o < net.outputs.size(); ++o)
    EXPECT_EQ(m.outputDelay(o), net.delay.at(net.outputs[o])) << net.outputs[o];
  auto plan = m.plan();
  const Mismatch mm = runAndCompare(g, net, m, *plan);
  EXPECT_EQ(mm.frame, -1) << mm.output << " frame " << mm.frame << " [" << mm.index << "]: got " << mm.got
                          << ", want " << mm.want;
  // Without this count, a run whose outputs were all skipped would look like a perfect match.
  EXPECT_EQ(mm.compared, expectedFrames(g, net));
}

// Checks that two plans of one model run together give exactly what each gives alone. The second
// stream starts later, so the pair is at different frames of its streams, and the first plan
// changes from run to runTogether with state already built up.
void expectPairedRunsLikeSingle(const Golden& g, const GoldenNetwork& net) {
  Model m = prepare(g, net);
  const int64_t frames = g.tensors.at(net.inputs[0]).frames();
  constexpr int64_t kLater = 3;  // the second stream's plans are run first at frame kLater
  // Frame n of stream s: the golden inputs, and for the second stream the same frames in
  // reverse order, scaled.
  auto fill = [&](Plan& plan, int stream, int64_t n) {
    for (size_t i = 0; i < net.inputs.size(); ++i) {
      const GoldenTensor& t = g.tensors.at(net.inputs[i]);
      auto in = plan.input(i);
      const int64_t f = stream == 0 ? n : frames - 1 - n;
      t.frame(std::clamp<int64_t>(f, 0, frames - 1), in.data());
      if (stream == 1)
        for (float& v : in) v *= 0.7f;
    }
  };
  // Copies all outputs into one vector, so that two plans are compared by value in a single
  // assertion.
  auto outputs = [](const Plan& plan) {
    std::vector<float> all;
    for (size_t o = 0; o < plan.outputCount(); ++o) {
      const auto v = plan.output(o).f32();
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  };
  for (WeightPrecision w : {WeightPrecision::Single, WeightPrecision::Half}) {
    // Each plan carries its own stream state, so the lone plans serve as references that running
    // the pair must not disturb.
    auto aloneA = m.plan(w), aloneB = m.plan(w), pairA = m.plan(w), pairB = m.plan(w);
    for (int64_t n = 0; n < frames; ++n) {
      fill(*aloneA, 0, n);
      fill(*pairA, 0, n);
      aloneA->run();
      if (n < kLater) {
        pairA->run();
      } else {
        fill(*aloneB, 1, n - kLater);
        fill(*pairB, 1, n - kLater);
        aloneB->run();
        runTogether(*pairA, *pairB);
        // Exact equality, with no tolerance: running as a pair may not change even the rounding.
        ASSERT_EQ(outputs(*pairB), outputs(*aloneB)) << net.file << " second stream, frame " << n;
      }
      ASSERT_EQ(outputs(*pairA), outputs(*aloneA)) << net.file << " first stream, frame " << n;
    }
  }
}

}  // namespace nn::test
