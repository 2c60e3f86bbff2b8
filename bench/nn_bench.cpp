// Per-frame run time of the shipped model's three networks (encoder, ERB decoder, deep-filter
// decoder) on one thread, prepared as the speech-enhancement library prepares them, with
// single-precision weights (and all three with half-precision ones, as the library's handles
// read them). Reports the multiply-accumulates per frame, the GFLOP/s reached and the
// allocations per run.
//
//     nn_bench [--model=ARCHIVE.tar.gz] [benchmark flags]

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "platform/nn/nn.h"
#include "platform/os/alloc_counter.h"

namespace {

// Times a model's networks on plans built before the clock starts. The archive is unpacked into
// memory, its config.ini supplies the sizes for the input shapes, each ONNX member is turned into
// a plan, and the timed loops then only run those plans under an allocation counter. The path
// below is shared by every benchmark and read when one starts, so main has to replace it before
// running them.
std::string modelPath = SORVEX_NN_BENCH_MODEL;

// Keys are base names, so "some/dir/enc.onnx" is found as "enc.onnx"; if two members share a base
// name, the later one replaces the earlier.
std::map<std::string, std::string> readArchive(const std::string& path) {
  std::map<std::string, std::string> members;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) != ARCHIVE_OK) {
    archive_read_free(a);
    throw std::runtime_error("cannot open " + path);
  }
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string name = archive_entry_pathname(e);
    const size_t slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::string data(size_t(archive_entry_size(e)), '\0');
    if (!data.empty()) archive_read_data(a, data.data(), data.size());
    members[name] = std::move(data);
  }
  archive_read_free(a);
  return members;
}

// Section headers are ignored and the first line with a matching key wins. Only blanks after the
// key are trimmed, so an indented key does not match; stoll itself skips blanks before the number.
// A missing key throws.
int64_t configValue(const std::string& ini, const std::string& key) {
  std::istringstream in(ini);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    // For a key of blanks only, find_last_not_of gives npos, and adding 1 wraps to 0, so the whole
    // key is erased.
    k.erase(k.find_last_not_of(" \t") + 1);
    if (k == key) return std::stoll(line.substr(eq + 1));
  }
  throw std::runtime_error("config.ini has no " + key);
}

// inputs and shapes run in parallel: entry i of each describes the same model input. An empty
// outputs list leaves the model's own outputs in place.
struct Network {
  std::string member;
  std::vector<std::string> inputs;
  std::vector<std::vector<int64_t>> shapes;  // -1 marks S
  std::vector<std::string> outputs;
};

// The order is fixed, since runNetwork picks a network by its index here. With nb_erb 32 and
// conv_ch 64, for example, emb is 64 * 32 / 4 = 512 wide, e3 and e2 are 8, e1 is 16 and e0 is 32.
std::vector<Network> networks(const std::string& ini) {
  const int64_t erb = configValue(ini, "nb_erb"), sv = configValue(ini, "nb_sv"), ch = configValue(ini, "conv_ch");
  return {
      {"enc.onnx", {"feat_erb", "feat_spec"}, {{1, 1, -1, erb}, {1, 2, -1, sv}}, {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"}},
      {"erb_dec.onnx", {"emb", "e3", "e2", "e1", "e0"},
       {{1, -1, ch * erb / 4}, {1, ch, -1, erb / 4}, {1, ch, -1, erb / 4}, {1, ch, -1, erb / 2}, {1, ch, -1, erb}}, {}},
      {"sv_dec.onnx", {"emb", "c0"}, {{1, -1, ch * erb / 4}, {1, ch, -1, sv}}, {"coefs"}},
  };
}

std::unique_ptr<nn::Plan> prepare(const Network& net, const std::string& onnx,
                                  nn::WeightPrecision weights = nn::WeightPrecision::Single) {
  // The model is loaded from a view of the string's bytes, so the string must outlive the call;
  // both callers hold the member map until their benchmark ends.
  nn::Model m = nn::Model::load({reinterpret_cast<const uint8_t*>(onnx.data()), onnx.size()});
  for (size_t i = 0; i < net.shapes.size(); ++i) {
    nn::InputFact f;
    for (int64_t d : net.shapes[i]) f.shape.push_back(d < 0 ? nn::Dim::streaming() : nn::Dim::fixed(d));
    m.setInputFact(i, f);
  }
  m.setInputNames(net.inputs);
  if (!net.outputs.empty()) m.setOutputNames(net.outputs);
  m.analyse();
  m.simplify();
  m.toStreaming(1);
  m.optimise();
  return m.plan(weights);
}

// The fixed seed gives the same inputs on each call, and they are filled once, outside the timed
// loop.
void runNetwork(benchmark::State& state, size_t index) {
  const auto members = readArchive(modelPath);
  const auto nets = networks(members.at("config.ini"));
  const Network& net = nets.at(index);
  auto plan = prepare(net, members.at(net.member));
  std::mt19937 rng(1);
  std::normal_distribution<float> normal(0.f, 0.5f);
  for (size_t i = 0; i < plan->inputCount(); ++i)
    for (float& x : plan->input(i)) x = normal(rng);
  // Ten untimed runs keep first-run costs out of both the time and the allocation count.
  for (int k = 0; k < 10; ++k) plan->run();
  size_t allocations = 0;
  for (auto _ : state) {
    sorvex::test::AllocationCounter counter;
    plan->run();
    allocations += counter.count();
  }
  const double macs = double(plan->macsPerRun());
  state.counters["MACs/frame"] = macs;
  // Each multiply-accumulate counts as two operations, and kIsRate divides the total by the
  // elapsed time: 5 million MACs run 1000 times in one second give 10 GFLOP/s.
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * macs * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
  state.counters["allocs/run"] = double(allocations) / double(state.iterations());
}

void BM_Encoder(benchmark::State& s) { runNetwork(s, 0); }
void BM_ErbDecoder(benchmark::State& s) { runNetwork(s, 1); }
void BM_SvDecoder(benchmark::State& s) { runNetwork(s, 2); }

// All three networks for one frame, as the library runs them when both stages are active;
// BM_FrameHalf with half-precision weights, as the library's handles read them.
void runFrame(benchmark::State& state, nn::WeightPrecision weights) {
  const auto members = readArchive(modelPath);
  const auto nets = networks(members.at("config.ini"));
  std::vector<std::unique_ptr<nn::Plan>> plans;
  for (const auto& n : nets) plans.push_back(prepare(n, members.at(n.member), weights));
  double macs = 0;
  for (auto& p : plans) {
    macs += double(p->macsPerRun());
    // The networks are not chained: the decoders get this constant too, not the encoder's results.
    for (size_t i = 0; i < p->inputCount(); ++i)
      for (float& x : p->input(i)) x = 0.1f;
  }
  size_t allocations = 0;
  for (auto _ : state) {
    sorvex::test::AllocationCounter counter;
    for (auto& p : plans) p->run();
    allocations += counter.count();
  }
  state.counters["MACs/frame"] = macs;
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * macs * double(state.iterations()) * 1e-9, benchmark::Counter::kIsRate);
  state.counters["allocs/run"] = double(allocations) / double(state.iterations());
}

void BM_Frame(benchmark::State& s) { runFrame(s, nn::WeightPrecision::Single); }
void BM_FrameHalf(benchmark::State& s) { runFrame(s, nn::WeightPrecision::Half); }

BENCHMARK(BM_Encoder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ErbDecoder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SvDecoder)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Frame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameHalf)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int k = 0; k < argc; ++k) {
    // The prefix is 8 characters long, so argv[k] + 8 is the archive path. The option is kept out
    // of rest, while the program name and the benchmark flags stay in order for Initialize.
    if (std::strncmp(argv[k], "--model=", 8) == 0) modelPath = argv[k] + 8;
    else rest.push_back(argv[k]);
  }
  int n = int(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
