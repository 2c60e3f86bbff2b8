// Analysis of the full-sequence model: inference at several stream lengths, from which each
// dimension is known as a * S + b and each folded value is classified.

#include "platform/nn/analyse.h"

#include <set>

#include "platform/nn/infer.h"

namespace nn::detail {

// Runs inference over a graph at three stream lengths and turns the results into facts that hold
// for every length. analyseGraph repeats the runs, replacing one If node per round by its chosen
// branch, until none stops at an If; then it fits dimensions, classifies values and marks folded
// nodes dead. simplifyGraph comes after it, since it needs the types found there to spot casts
// that change nothing. Lengths 48 and 49 differ by one, so the difference in size is the slope
// itself, and 73 tests the line.
const int64_t kLengths[kSampleCount] = {48, 49, 73};

namespace {

// One backward pass is enough because producers must stand before their readers in g.nodes. Dead
// nodes are flagged, not erased, so node indices stay valid, and a node already dead is not
// revived here.
void markLive(Graph& g) {
  std::vector<char> live(g.values.size(), 0);
  for (int o : g.outputs) live[size_t(o)] = 1;
  for (size_t k = g.nodes.size(); k-- > 0;) {
    Node& n = g.nodes[k];
    if (n.dead) continue;
    bool used = false;
    for (int o : n.outputs)
      if (o >= 0 && live[size_t(o)]) used = true;
    if (!used) {
      n.dead = true;
      continue;
    }
    for (int in : n.inputs)
      if (in >= 0) live[size_t(in)] = 1;
  }
}

// Replaces an If node by the branch its constant condition selects.
void inlineIf(Graph& g, size_t index, bool condition) {
  Node n = g.nodes[index];
  const std::string key = condition ? "then_branch" : "else_branch";
  auto it = n.attrs.find(key);
  if (it == n.attrs.end() || it->second.kind != Attr::Kind::Graph) n.fail("has no " + key);
  std::vector<int> outs;
  std::vector<Node> body = importBranch(g, it->second.s, n.name + "/" + key + "/", outs);
  if (outs.size() != n.outputs.size()) n.fail("branch output count differs from the node's");
  for (size_t k = 0; k < outs.size(); ++k) {
    if (n.outputs[k] < 0) continue;
    // An Identity carries the branch result to the If's own output id, so later readers and the
    // graph outputs need no rewriting.
    Node id;
    id.name = n.name + "/out" + std::to_string(k);
    id.op = Op::Identity;
    id.inputs = {outs[k]};
    id.outputs = {n.outputs[k]};
    body.push_back(std::move(id));
  }
  g.nodes.erase(g.nodes.begin() + long(index));
  // The body takes the If's old place, after the nodes it reads and before those that read it,
  // which keeps the order markLive depends on.
  g.nodes.insert(g.nodes.begin() + long(index), body.begin(), body.end());
}

}  // namespace

void analyseGraph(Graph& g, const std::vector<InputFact>& facts) {
  if (facts.size() != g.inputs.size()) throw Error("every model input needs a fact");
  markLive(g);
  Sample samples[kSampleCount];
  for (int round = 0;; ++round) {
    if (round > 1000) throw Error("too many nested conditionals");
    long ifNode = -1;
    bool condition = false;
    int stopped = 0;
    for (int s = 0; s < kSampleCount; ++s) {
      std::vector<std::vector<int64_t>> shapes;
      for (const InputFact& f : facts) {
        if (f.type != DataType::Float32) throw Error("model inputs must be 32-bit floats");
        std::vector<int64_t> shape;
        for (const Dim& d : f.shape) {
          if (!d.isStreaming() && d.size() < 0) throw Error("negative input dimension");
          shape.push_back(d.isStreaming() ? kLengths[s] : d.size());
        }
        shapes.push_back(shape);
      }
      try {
        samples[s] = inferAtLength(g, shapes);
      } catch (const InlineIf& e) {
        const long at = long(e.node - g.nodes.data());
        if (ifNode >= 0 && (at != ifNode || e.condition != condition))
          e.node->fail("condition depends on the stream length");
        ifNode = at;
        condition = e.condition;
        ++stopped;
      }
    }
    if (ifNode < 0) break;
    // One length got past this If while another stopped at it, so no single branch can serve both.
    if (stopped != kSampleCount) g.nodes[size_t(ifNode)].fail("condition depends on the stream length");
    inlineIf(g, size_t(ifNode), condition);
    markLive(g);
  }
  std::set<int> inputs(g.inputs.begin(), g.inputs.end());
  for (size_t v = 0; v < g.values.size(); ++v) {
    Value& val = g.values[v];
    if (!samples[0].known[v]) continue;
    val.typed = true;
    val.type = samples[0].type[v];
    val.sampleShapes.clear();
    for (auto& s : samples) val.sampleShapes.push_back(s.shape[v]);
    const auto& s0 = samples[0].shape[v];
    val.shape.assign(s0.size(), {});
    val.irregular = false;
    for (size_t k = 0; k < s0.size(); ++k) {
      for (auto& s : samples)
        if (s.shape[v].size() != s0.size()) throw Error("value '" + val.name + "' changes rank with the stream length");
      // For a size of S-2 the samples are 46, 47 and 71: a = 1, b = 46 - 48 = -2, and 73 - 2 = 71
      // fits. Halving rounded down gives 24, 24 and 36: a = 0, b = 24, and 24 is not 36, so the
      // value is irregular.
      const int64_t a = (samples[1].shape[v][k] - s0[k]) / (kLengths[1] - kLengths[0]);
      const int64_t b = s0[k] - a * kLengths[0];
      val.shape[k] = {a, b};
      for (int s = 0; s < kSampleCount; ++s)
        if (a * kLengths[s] + b != samples[s].shape[v][k]) val.irregular = true;
    }
    if (val.kind == ValueKind::Const) continue;
    if (inputs.count(int(v))) {
      val.kind = ValueKind::Dynamic;
      continue;
    }
    bool folded = true;
    for (auto& s : samples) folded = folded && s.data[v] != nullptr;
    if (!folded) {
      val.kind = ValueKind::Dynamic;
      continue;
    }
    bool same = true;
    for (auto& s : samples) same = same && s.data[v]->sameAs(*samples[0].data[v]);
    val.samples.clear();
    for (auto& s : samples) val.samples.push_back(s.data[v]);
    // Equal data at all lengths makes a constant. Data that differs under a fixed shape, such as a
    // folded shape {1, 48}, {1, 49}, {1, 73}, is ShapeConst and stays in samples only. If a
    // dimension itself varies with S the value is Broadcast, and data holds the version for length
    // 48.
    if (same) {
      val.kind = ValueKind::Const;
      val.data = samples[0].data[v];
    } else if (val.streamingAxis() < 0) {
      val.kind = ValueKind::ShapeConst;
    } else {
      val.kind = ValueKind::Broadcast;
      val.data = samples[0].data[v];
    }
  }
  // Nodes whose outputs were all folded are gone.
  for (Node& n : g.nodes) {
    if (n.dead) continue;
    bool allFolded = true;
    for (int o : n.outputs)
      if (o >= 0 && g.values[size_t(o)].kind == ValueKind::Dynamic) allFolded = false;
    // Folded values carry their own data, so the producer is no longer needed; a single Dynamic
    // output keeps the node.
    if (allFolded) n.dead = true;
  }
}

void simplifyGraph(Graph& g) {
  // Identities forward their input.
  std::vector<int> replace(g.values.size());
  for (size_t v = 0; v < replace.size(); ++v) replace[v] = int(v);
  auto resolve = [&](int v) {
    while (v >= 0 && replace[size_t(v)] != v) v = replace[size_t(v)];
    return v;
  };
  for (Node& n : g.nodes) {
    if (n.dead) continue;
    // Inputs are redirected before the node is judged. If one Identity turns a into b and the next
    // turns b into c, the second already reads a here, and c maps straight to a.
    for (int& in : n.inputs) in = resolve(in);
    bool identity = n.op == Op::Identity || n.op == Op::Dropout;
    if (n.op == Op::Cast && n.inputs.size() == 1 && n.outputs.size() == 1) {
      const Value& in = g.values[size_t(n.inputs[0])];
      const Value& out = g.values[size_t(n.outputs[0])];
      identity = in.typed && out.typed && in.type == out.type;
    }
    if (!identity || n.inputs.empty() || n.inputs[0] < 0 || n.outputs.empty() || n.outputs[0] < 0) continue;
    bool otherOutputsUsed = false;
    for (size_t k = 1; k < n.outputs.size(); ++k) otherOutputsUsed = otherOutputsUsed || n.outputs[k] >= 0;
    if (otherOutputsUsed) {
      // Dropout's mask output: keep the node unless nothing reads the mask.
      bool read = false;
      for (const Node& m : g.nodes)
        for (int in : m.inputs)
          for (size_t k = 1; k < n.outputs.size(); ++k)
            if (!m.dead && in == n.outputs[k]) read = true;
      if (read) continue;
    }
    replace[size_t(n.outputs[0])] = n.inputs[0];
    n.dead = true;
  }
  // Outputs are redirected before markLive; otherwise they would name values whose producers are
  // now dead, and the nodes upstream would be dropped too.
  for (int& o : g.outputs) o = resolve(o);
  markLive(g);
}

}  // namespace nn::detail
