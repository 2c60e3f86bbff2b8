// The Model: import, facts and names, analysis, streaming conversion, edits, optimisation.

#include <algorithm>

#include "platform/nn/analyse.h"
#include "platform/nn/graph.h"
#include "platform/nn/plan.h"
#include "platform/nn/stream.h"

namespace nn {

using namespace detail;

// Carries a network from ONNX bytes to an execution plan through three stages that only move
// forward: load starts at Loaded, analyse moves to Analysed and toStreaming to Streaming. Up to
// the conversion the state lives in g, with facts and names held beside it by input or output
// index; from then on s is the live graph and g is empty. Edits, output selection and optimisation
// all change s in place, and plan builds from whatever s holds at that moment. Methods tied to one
// stage check it through need before touching anything.
struct Model::Impl {
  enum class Stage { Loaded, Analysed, Streaming };
  Graph g;
  std::vector<InputFact> facts;
  std::vector<bool> factSet;
  std::vector<std::string> inputNames, outputNames;
  Stage stage = Stage::Loaded;
  SGraph s;
  // The same cache goes to every buildPlan call made on this model, whatever the weight precision.
  std::shared_ptr<PackCache> packs = std::make_shared<PackCache>();

  // The names array is indexed by the numeric value of Stage, so both must keep the same order.
  // The message gives the stage required, not the current one: simplify on a freshly loaded model
  // reports "simplification is only possible after analysis and before the streaming conversion".
  void need(Stage st, const char* what) const {
    if (stage != st) {
      static const char* names[] = {"before analysis", "after analysis and before the streaming conversion",
                                    "after the streaming conversion"};
      throw Error(std::string(what) + " is only possible " + names[int(st)]);
    }
  }
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::Model(Model&&) noexcept = default;
Model& Model::operator=(Model&&) noexcept = default;
// Defaulted here rather than where Model is declared, because destroying a unique_ptr to Impl
// needs the complete type.
Model::~Model() = default;

Model Model::load(std::span<const uint8_t> onnx) {
  auto impl = std::make_unique<Impl>();
  impl->g = importOnnx(onnx.data(), onnx.size());
  // Sized once from the imported inputs; setInputFact takes its index limit from this vector.
  impl->facts.resize(impl->g.inputs.size());
  impl->factSet.assign(impl->g.inputs.size(), false);
  impl->inputNames.resize(impl->g.inputs.size());
  impl->outputNames.resize(impl->g.outputs.size());
  return Model(std::move(impl));
}

size_t Model::inputCount() const {
  // The conversion empties g, so the count has to come from s afterwards.
  return impl_->stage == Impl::Stage::Streaming ? impl_->s.inputs.size() : impl_->g.inputs.size();
}

size_t Model::outputCount() const {
  return impl_->stage == Impl::Stage::Streaming ? impl_->s.outputs.size() : impl_->g.outputs.size();
}

void Model::setInputFact(size_t index, InputFact fact) {
  impl_->need(Impl::Stage::Loaded, "setting an input fact");
  if (index >= impl_->facts.size())
    throw Error("input " + std::to_string(index) + " does not exist (the model has " +
                std::to_string(impl_->facts.size()) + ")");
  // A streaming dimension skips the size check, and a size of 0 is accepted. One streaming axis
  // among fixed sizes passes; a second makes the count 2 and is refused.
  int streaming = 0;
  for (const Dim& d : fact.shape) {
    if (d.isStreaming()) ++streaming;
    else if (d.size() < 0) throw Error("input fact " + fact.toString() + " has a negative dimension");
  }
  if (streaming > 1) throw Error("input fact " + fact.toString() + " has more than one streaming axis");
  if (fact.type != DataType::Float32) throw Error("input fact " + fact.toString() + ": inputs must be 32-bit floats");
  // Stored only after every check, so a refused fact leaves an earlier one in place. Setting the
  // same input again replaces its fact.
  impl_->facts[index] = std::move(fact);
  impl_->factSet[index] = true;
}

void Model::setInputNames(const std::vector<std::string>& names) {
  impl_->need(Impl::Stage::Loaded, "naming the inputs");
  if (names.size() != impl_->g.inputs.size())
    throw Error("the model has " + std::to_string(impl_->g.inputs.size()) + " inputs, " +
                std::to_string(names.size()) + " names given");
  impl_->inputNames = names;
}

void Model::setOutputNames(const std::vector<std::string>& names) {
  impl_->need(Impl::Stage::Loaded, "naming the outputs");
  if (names.size() != impl_->g.outputs.size())
    throw Error("the model has " + std::to_string(impl_->g.outputs.size()) + " outputs, " +
                std::to_string(names.size()) + " names given");
  impl_->outputNames = names;
}

void Model::analyse() {
  impl_->need(Impl::Stage::Loaded, "analysis");
  for (size_t k = 0; k < impl_->factSet.size(); ++k)
    if (!impl_->factSet[k])
      throw Error("input " + std::to_string(k) + " ('" + impl_->g.values[size_t(impl_->g.inputs[k])].name +
                  "') has no fact");
  analyseGraph(impl_->g, impl_->facts);
  // Reached only if analyseGraph did not throw; otherwise the model still counts as Loaded.
  impl_->stage = Impl::Stage::Analysed;
}

// Optional, since toStreaming runs the same pass itself. The stage does not change, so it may be
// called repeatedly.
void Model::simplify() {
  impl_->need(Impl::Stage::Analysed, "simplification");
  simplifyGraph(impl_->g);
}

void Model::toStreaming(int pulse) {
  impl_->need(Impl::Stage::Analysed, "the streaming conversion");
  if (pulse != 1) throw Error("only a pulse of one frame is supported");
  simplifyGraph(impl_->g);
  impl_->s = toStreamGraph(impl_->g, impl_->inputNames, impl_->outputNames);
  impl_->stage = Impl::Stage::Streaming;
  // Released last, because toStreamGraph reads g to build s.
  impl_->g = Graph();
}

void Model::addReduce(const std::string& name, Reduce kind, const std::string& input, int axis) {
  impl_->need(Impl::Stage::Streaming, "adding a reduction");
  addReduceNode(impl_->s, name, kind == Reduce::Max, input, axis);
}

void Model::addConstant(const std::string& name, Tensor value) {
  impl_->need(Impl::Stage::Streaming, "adding a constant");
  if (value.type() != DataType::Float32) throw Error("constant '" + name + "' must hold 32-bit floats");
  const float* f = value.f32();
  // The elements are copied into a vector of their own, so the node does not depend on the
  // tensor's storage.
  addConstNode(impl_->s, name, Data::floats(std::vector<float>(f, f + value.size()), value.shape()));
}

void Model::addMul(const std::string& name, const std::string& a, const std::string& b) {
  impl_->need(Impl::Stage::Streaming, "adding a multiplication");
  addMulNode(impl_->s, name, a, b);
}

void Model::selectOutputs(const std::vector<std::string>& names) {
  impl_->need(Impl::Stage::Streaming, "selecting outputs");
  if (names.empty()) throw Error("at least one output must be selected");
  // Collected apart from s.outputs, so an unknown or constant name throws with the current
  // selection still in place.
  std::vector<int> outs;
  for (const auto& nm : names) {
    int v = impl_->s.findValue(nm);
    if (v < 0) throw Error("no value named '" + nm + "' to select as output");
    if (impl_->s.values[size_t(v)].isConst()) throw Error("output '" + nm + "' is a constant");
    // A value with a negative delay, say -2, is swapped for the one delayed returns for a target
    // of 0. The output keeps the requested name although its index may differ.
    if (impl_->s.values[size_t(v)].delay < 0) v = delayed(impl_->s, v, 0);
    outs.push_back(v);
  }
  // Outputs and names are replaced together so that position k in one matches position k in the
  // other; pruning follows once the new selection is set.
  impl_->s.outputs = outs;
  impl_->s.outputNames = names;
  impl_->s.prune();
}

std::vector<std::string> Model::outputNames() const {
  if (impl_->stage == Impl::Stage::Streaming) return impl_->s.outputNames;
  std::vector<std::string> names = impl_->outputNames;
  // Only the returned copy gets the graph's own names as a fallback; the stored entries stay
  // empty.
  for (size_t k = 0; k < names.size(); ++k)
    if (names[k].empty()) names[k] = impl_->g.values[size_t(impl_->g.outputs[k])].name;
  return names;
}

void Model::optimise() {
  impl_->need(Impl::Stage::Streaming, "optimisation");
  optimiseStream(impl_->s);
}

int64_t Model::outputDelay(size_t index) const {
  impl_->need(Impl::Stage::Streaming, "reading an output delay");
  if (index >= impl_->s.outputs.size()) throw Error("output index out of range");
  return impl_->s.values[size_t(impl_->s.outputs[index])].delay;
}

std::vector<int64_t> Model::outputShape(size_t index) const {
  impl_->need(Impl::Stage::Streaming, "reading an output shape");
  if (index >= impl_->s.outputs.size()) throw Error("output index out of range");
  return impl_->s.values[size_t(impl_->s.outputs[index])].shape;
}

// Leaves the stage as it is, so several plans can be built from one model, with optimise called
// beforehand or not.
std::unique_ptr<Plan> Model::plan(WeightPrecision weights) const {
  impl_->need(Impl::Stage::Streaming, "building a plan");
  return buildPlan(impl_->s, impl_->packs, weights);
}

}  // namespace nn
