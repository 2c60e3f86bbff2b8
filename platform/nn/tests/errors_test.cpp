// Models the engine must refuse, with errors that name the node and the operator: operators it
// lacks, layers that cannot stream, malformed bytes (truncated, corrupted, fuzzed), and steps
// called out of order.

#include <gtest/gtest.h>

#include <random>

#include "platform/nn/tests/golden.h"

namespace nn::test {
namespace {

// Returns the message of the nn::Error that f throws, or an empty string when f finishes. So
// `EXPECT_NE(errorOf(...), "")` reads as "this must be refused". Exceptions of other types are not
// caught here and fail the test, which keeps a missing fixture from passing as a refusal: readFile
// throws std::runtime_error.
std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

Model loadFile(const std::string& path) { return Model::load(readFile(path)); }

// Takes a model as far as the streaming conversion and lets the first step that refuses it throw.
// Only input 0 gets a fact, so the fixtures used here have to manage with that one.
void streamErrorModel(const std::string& name, std::vector<Dim> shape) {
  Model m = loadFile(SORVEX_NN_FIXTURES "/ops/errors/" + name + ".onnx");
  m.setInputFact(0, {DataType::Float32, shape});
  m.analyse();
  m.simplify();
  m.toStreaming(1);
}

TEST(NnErrors, RefusedModelsNameNodeOperatorAndReason) {
  struct Case {
    const char* model;
    std::vector<Dim> shape;
    std::vector<std::string> words;
  };
  // The position of Dim::streaming() in each shape matters as much as the model. In "mean_time",
  // for example, axis 1 streams, and the refusal expected is for reducing over that very axis.
  const Case cases[] = {
      {"cumsum", {Dim::fixed(1), Dim::streaming(), Dim::fixed(4)}, {"(CumSum)", "unsupported operator"}},
      {"bidirectional_time", {Dim::fixed(1), Dim::streaming(), Dim::fixed(4)}, {"(GRU)", "bidirectional"}},
      {"stride_time", {Dim::fixed(1), Dim::fixed(1), Dim::streaming(), Dim::fixed(4)}, {"(Conv)", "strides along the streaming axis"}},
      {"mean_time", {Dim::fixed(1), Dim::streaming(), Dim::fixed(4)}, {"(ReduceMean)", "reduces over the streaming axis"}},
      {"batchnorm_int_scale", {Dim::fixed(1), Dim::fixed(2), Dim::streaming(), Dim::fixed(3)}, {"(BatchNormalization)", "constants of 2 32-bit floats"}},
  };
  for (const Case& c : cases) {
    // Any step from loading to conversion may raise the error. CumSum is already refused by
    // Model::load, while the message about strides needs to know which axis streams.
    const std::string msg = errorOf([&] { streamErrorModel(c.model, c.shape); });
    for (const auto& w : c.words) EXPECT_NE(msg.find(w), std::string::npos) << c.model << ": " << msg;
    EXPECT_NE(msg.find("node '"), std::string::npos) << c.model << ": " << msg;
  }
}

// An operator the engine does not know is refused as the model is read, by its name.
TEST(NnErrors, UnknownOperatorIsRefusedAtImport) {
  // Nothing but the load runs here, so the refusal cannot come from a later step.
  const std::string msg = errorOf([] { loadFile(SORVEX_NN_FIXTURES "/ops/errors/cumsum.onnx"); });
  EXPECT_NE(msg.find("(CumSum): unsupported operator"), std::string::npos) << msg;
}

TEST(NnErrors, TruncatedAndCorruptedBytes) {
  const auto bytes = readFile(SORVEX_NN_FIXTURES "/sievenet/enc.onnx");
  EXPECT_NE(errorOf([&] { Model::load(std::span<const uint8_t>()); }), "");
  EXPECT_NE(errorOf([&] { Model::load(std::span<const uint8_t>(bytes.data(), bytes.size() / 2)); }), "");
  EXPECT_NE(errorOf([&] { Model::load(std::span<const uint8_t>(bytes.data(), 7)); }), "");
  std::vector<uint8_t> junk(4096);
  // The fixed seed gives the same junk bytes on every run, because the standard defines the output
  // of mt19937.
  std::mt19937 rng(3);
  for (auto& b : junk) b = uint8_t(rng());
  EXPECT_NE(errorOf([&] { Model::load(junk); }), "");
  std::vector<uint8_t> text(bytes.size(), 'a');
  EXPECT_NE(errorOf([&] { Model::load(text); }), "");
}

TEST(NnErrors, StepsOutOfOrderAndBadArguments) {
  const Golden g = loadGolden(SORVEX_NN_FIXTURES "/sievenet");
  // Looks for the encoder in the first two networks only. The assertion below stops the test if it
  // is in neither place, since the facts and value names used later belong to this model.
  const GoldenNetwork& enc = g.networks[0].file == "enc.onnx" ? g.networks[0] : g.networks[1];
  ASSERT_EQ(enc.file, "enc.onnx");
  const auto bytes = readFile(g.dir + "/enc.onnx");
  {
    // The refused calls share one model on purpose: after all of them it must still accept the two
    // valid facts set further down.
    Model m = Model::load(bytes);
    EXPECT_NE(errorOf([&] { m.analyse(); }), "");  // no facts
    EXPECT_NE(errorOf([&] { m.setInputFact(5, {}); }), "");
    // A second streaming axis in the same input is refused.
    EXPECT_NE(errorOf([&] { m.setInputFact(0, {DataType::Float32, {Dim::streaming(), Dim::streaming()}}); }), "");
    EXPECT_NE(errorOf([&] { m.setInputNames({"one"}); }), "");
    EXPECT_NE(errorOf([&] { m.setOutputNames({"a", "b"}); }), "");
    // Conversion, planning and delay queries all depend on earlier steps that this model has not
    // been through.
    EXPECT_NE(errorOf([&] { m.toStreaming(1); }), "");
    EXPECT_NE(errorOf([&] { m.plan(); }), "");
    EXPECT_NE(errorOf([&] { m.outputDelay(0); }), "");
    // A fact that does not fit the model: a rank the convolutions cannot take.
    m.setInputFact(0, {DataType::Float32, {Dim::fixed(1), Dim::streaming(), Dim::fixed(32)}});
    // Both facts are set outside errorOf, so they must be accepted. The wrong rank of input 0 may
    // only come to light when analyse works through the graph.
    m.setInputFact(1, {DataType::Float32, {Dim::fixed(1), Dim::fixed(2), Dim::streaming(), Dim::fixed(96)}});
    EXPECT_NE(errorOf([&] { m.analyse(); }), "");
  }
  // Without optimise the model stays in its streaming form, open to edits. Facts and analysis
  // belong to the full-sequence form, so calling them now must fail.
  Model m = prepare(g, enc, false);
  EXPECT_NE(errorOf([&] { m.setInputFact(0, {}); }), "");
  EXPECT_NE(errorOf([&] { m.analyse(); }), "");
  EXPECT_NE(errorOf([&] { m.addReduce("r", Reduce::Max, "no_such_value", 0); }), "");
  EXPECT_NE(errorOf([&] { m.addReduce("r", Reduce::Max, "e0", 2); }), "");  // the streaming axis
  EXPECT_NE(errorOf([&] { m.addReduce("r", Reduce::Max, "e0", 7); }), "");
  EXPECT_NE(errorOf([&] { m.addMul("p", "e0", "missing"); }), "");
  EXPECT_NE(errorOf([&] { m.selectOutputs({"missing"}); }), "");
  EXPECT_NE(errorOf([&] { m.selectOutputs({}); }), "");
  EXPECT_NE(errorOf([&] { m.outputDelay(99); }), "");
  // The plan is made after all the refused edits, outside errorOf, so it also shows that those
  // edits left the model usable.
  auto plan = m.plan();
  EXPECT_NE(errorOf([&] { plan->input(9); }), "");
  EXPECT_NE(errorOf([&] { plan->output(9); }), "");
  // The cross-check: the same encoder goes through the full preparation without an error, so the
  // refusals above are not caused by the fixture.
  EXPECT_EQ(errorOf([&] { Model x = prepare(g, enc, true); }), "");
  EXPECT_NE(errorOf([&] {
    Model x = Model::load(bytes);
    x.setInputFact(0, {DataType::Float32, {Dim::fixed(1), Dim::fixed(1), Dim::streaming(), Dim::fixed(32)}});
    x.setInputFact(1, {DataType::Float32, {Dim::fixed(1), Dim::fixed(2), Dim::streaming(), Dim::fixed(96)}});
    x.analyse();
    x.toStreaming(2);
  }), "");
}

// Corrupted fixtures go through the whole preparation and a few runs: every failure is an
// nn::Error, never a crash (the test runs under AddressSanitizer).
TEST(NnErrors, FuzzedFixturesFailCleanly) {
  // Each source holds its own copy of the golden data and the intact bytes. Mutations are made on
  // a further copy, so they do not add up from one round to the next.
  struct Source {
    Golden g;
    GoldenNetwork net;
    std::vector<uint8_t> bytes;
  };
  std::vector<Source> sources;
  for (const char* dir : {SORVEX_NN_FIXTURES "/sievenet", SORVEX_NN_FIXTURES "/ops"}) {
    Golden g = loadGolden(dir);
    for (const auto& net : g.networks) sources.push_back({g, net, readFile(g.dir + "/" + net.file)});
  }
  // One generator serves all sources, so a failing mutation comes back on the next run, but adding
  // or reordering fixtures changes the mutations of those that follow.
  std::mt19937 rng(12345);
  int failures = 0, runs = 0;
  const int perSource = 40;
  for (const Source& src : sources) {
    for (int k = 0; k < perSource; ++k) {
      std::vector<uint8_t> b = src.bytes;
      switch (rng() % 4) {
        // The new length is between 0 and size - 1, so at least one byte is lost, and the empty
        // file is among the possible cases.
        case 0: b.resize(rng() % b.size()); break;
        case 1:
          // Flips one to eight single bits. Two flips can hit the same bit and cancel out, so a
          // mutated file may equal the original and run normally.
          for (int f = 0, n = 1 + int(rng() % 8); f < n; ++f) b[rng() % b.size()] ^= uint8_t(1u << (rng() % 8));
          break;
        case 2: {
          // The block is 1 to 64 bytes long, cut short at the end of the file: with 1000 bytes and
          // at = 990, at most 10 are overwritten.
          const size_t at = rng() % b.size(), len = std::min<size_t>(b.size() - at, 1 + rng() % 64);
          for (size_t q = 0; q < len; ++q) b[at + q] = uint8_t(rng());
          break;
        }
        default:
          // Small-number mutations hit dimensions, attributes and indices.
          for (int f = 0, n = 1 + int(rng() % 4); f < n; ++f) b[rng() % b.size()] = uint8_t(rng() % 5);
          break;
      }
      try {
        Model m = Model::load(b);
        // A mutated model may declare fewer inputs than the manifest lists, so both counts bound
        // the loop. Otherwise setInputFact would refuse the index and hide what the later steps do
        // with such a model.
        for (size_t i = 0; i < src.net.inputs.size() && i < m.inputCount(); ++i) {
          const GoldenTensor& t = src.g.tensors.at(src.net.inputs[i]);
          InputFact f;
          for (size_t a = 0; a < t.shape.size(); ++a)
            f.shape.push_back(int(a) == t.axis ? Dim::streaming() : Dim::fixed(t.shape[a]));
          m.setInputFact(i, f);
        }
        m.analyse();
        m.simplify();
        m.toStreaming(1);
        m.optimise();
        auto plan = m.plan();
        // Several runs, so that state carried from one frame to the next is used as well as
        // written.
        for (int n = 0; n < 3; ++n) {
          for (size_t i = 0; i < plan->inputCount(); ++i)
            for (float& x : plan->input(i)) x = 0.5f;
          plan->run();
        }
        ++runs;
      } catch (const Error&) {
        // Only nn::Error counts as a clean refusal. Any other exception leaves the test body and
        // fails it.
        ++failures;
      }
    }
  }
  // Every mutation ends as exactly one failure or one run, since runs is raised only after the
  // last step that can throw.
  EXPECT_EQ(failures + runs, int(sources.size()) * perSource);
  // Guards against mutations that change nothing that matters: at least one has to be refused.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace nn::test
