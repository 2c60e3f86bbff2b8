// ONNX import: protobuf bytes to the engine's graph, with every reference checked.

#include <climits>
#include <cstring>
#include <map>
#include <set>

#include <onnx/onnx_pb.h>

#include "platform/nn/graph.h"

namespace nn::detail {
namespace {

// Turns serialized ONNX bytes into the engine's graph and throws Error on what it cannot
// represent. importOnnx parses the model, then registers initializers, graph inputs and node
// outputs in that order, because importNodes places a node once its inputs have a value id in the
// shared Graph. Tensors and attributes pass through readTensor and readAttr, and Constant nodes
// become constant values instead of nodes. A sub-graph attribute is kept as serialized bytes, with
// its operator names checked up front, and importBranch expands those bytes later into the same
// Graph under a name prefix.
DataType mapType(int t, const std::string& where) {
  switch (t) {
    case onnx::TensorProto::FLOAT: return DataType::Float32;
    case onnx::TensorProto::INT64: return DataType::Int64;
    case onnx::TensorProto::INT32: return DataType::Int32;
    case onnx::TensorProto::BOOL: return DataType::Bool;
    case onnx::TensorProto::DOUBLE: return DataType::Float32;  // narrowed on import
    case onnx::TensorProto::INT8:
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::INT16: return DataType::Int64;
    default: break;
  }
  throw Error(where + ": unsupported tensor element type " + std::to_string(t));
}

// The byte count has to match exactly before anything is resized, since the memcpy length comes
// from the raw string. With 6 floats the string must hold 24 bytes. Copying into a typed vector
// also avoids reading the string through a pointer that may be misaligned for T.
template <class T>
void readRaw(const std::string& raw, size_t count, const std::string& where, std::vector<T>& out) {
  if (raw.size() != count * sizeof(T))
    throw Error(where + ": tensor data has " + std::to_string(raw.size()) + " bytes, expected " +
                std::to_string(count * sizeof(T)));
  out.resize(count);
  // For an empty tensor both pointers may be null, which memcpy does not accept even with length
  // 0.
  if (count) std::memcpy(out.data(), raw.data(), raw.size());
}

// Runs in three stages: shape checks, a comparison of the stored size with the shape, then a
// decode that depends on the element type. The order matters, because a few bytes of input can
// declare a huge shape and the decode allocates according to the shape.
Data readTensor(const onnx::TensorProto& t, const std::string& where) {
  // External tensors keep their values outside the model bytes, and those bytes are all the
  // importer is given.
  if (t.data_location() == onnx::TensorProto::EXTERNAL)
    throw Error(where + ": tensors with external data are not supported");
  std::vector<int64_t> shape(t.dims().begin(), t.dims().end());
  // Has to come before the element count, which means nothing with a negative dimension: two of
  // them would multiply to a plausible positive number.
  for (int64_t d : shape)
    if (d < 0) throw Error(where + ": negative tensor dimension");
  const size_t n = size_t(elementCount(shape));
  if (int64_t(n) > kMaxElements || shape.size() > 8) throw Error(where + ": tensor too large");
  const bool raw = t.has_raw_data();
  // Check the stored size before allocating anything of the declared size.
  {
    // `stored` counts entries in the typed field, `width` is the bytes per element in the raw
    // form. A FLOAT tensor of shape [2, 3] needs either 24 raw bytes or 6 entries in float_data.
    size_t stored = 0, width = 1;
    switch (t.data_type()) {
      case onnx::TensorProto::FLOAT: stored = size_t(t.float_data_size()); width = 4; break;
      case onnx::TensorProto::DOUBLE: stored = size_t(t.double_data_size()); width = 8; break;
      case onnx::TensorProto::INT64: stored = size_t(t.int64_data_size()); width = 8; break;
      case onnx::TensorProto::INT32: stored = size_t(t.int32_data_size()); width = 4; break;
      // ONNX keeps INT16 values in the 32-bit int32_data field, one per entry, but packs them as 2
      // bytes each in raw_data. The 1-byte types in the default case share that field in the same
      // way.
      case onnx::TensorProto::INT16: stored = size_t(t.int32_data_size()); width = 2; break;
      default: stored = size_t(t.int32_data_size()); width = 1; break;
    }
    if (raw ? t.raw_data().size() != n * width : stored != n)
      throw Error(where + ": tensor data does not match its shape");
  }
  // Element types without a mapping are refused here, so the switch below meets only types that
  // mapType accepts and its default case has nothing to do.
  Data d = Data::make(mapType(t.data_type(), where), shape);
  auto mismatch = [&](size_t got) {
    if (got != n)
      throw Error(where + ": tensor holds " + std::to_string(got) + " values, expected " +
                  std::to_string(n));
  };
  switch (t.data_type()) {
    case onnx::TensorProto::FLOAT:
      if (raw) readRaw(t.raw_data(), n, where, d.f);
      else { mismatch(size_t(t.float_data_size())); d.f.assign(t.float_data().begin(), t.float_data().end()); }
      break;
    // Doubles are read at full width first, since the raw bytes are 8 per element, and only then
    // narrowed to the Float32 that mapType announces.
    case onnx::TensorProto::DOUBLE: {
      std::vector<double> v;
      if (raw) readRaw(t.raw_data(), n, where, v);
      else { mismatch(size_t(t.double_data_size())); v.assign(t.double_data().begin(), t.double_data().end()); }
      d.f.assign(v.begin(), v.end());
      break;
    }
    case onnx::TensorProto::INT64:
      if (raw) readRaw(t.raw_data(), n, where, d.i);
      else { mismatch(size_t(t.int64_data_size())); d.i.assign(t.int64_data().begin(), t.int64_data().end()); }
      break;
    // Narrow integers go through a vector of their own width, so that raw bytes are split
    // correctly and signs survive the widening assign.
    case onnx::TensorProto::INT32: {
      std::vector<int32_t> v;
      if (raw) readRaw(t.raw_data(), n, where, v);
      else { mismatch(size_t(t.int32_data_size())); v.assign(t.int32_data().begin(), t.int32_data().end()); }
      d.i.assign(v.begin(), v.end());
      break;
    }
    case onnx::TensorProto::INT16: {
      std::vector<int16_t> v;
      if (raw) readRaw(t.raw_data(), n, where, v);
      else { mismatch(size_t(t.int32_data_size())); v.assign(t.int32_data().begin(), t.int32_data().end()); }
      d.i.assign(v.begin(), v.end());
      break;
    }
    case onnx::TensorProto::INT8: {
      std::vector<int8_t> v;
      if (raw) readRaw(t.raw_data(), n, where, v);
      else { mismatch(size_t(t.int32_data_size())); v.assign(t.int32_data().begin(), t.int32_data().end()); }
      d.i.assign(v.begin(), v.end());
      break;
    }
    case onnx::TensorProto::UINT8:
    case onnx::TensorProto::BOOL: {
      std::vector<uint8_t> v;
      if (raw) readRaw(t.raw_data(), n, where, v);
      else { mismatch(size_t(t.int32_data_size())); v.assign(t.int32_data().begin(), t.int32_data().end()); }
      d.i.assign(v.begin(), v.end());
      // Bool elements are normalised to 0 or 1, so a stored byte of 2 becomes 1. UINT8 shares this
      // case but keeps its values.
      if (d.type == DataType::Bool)
        for (auto& x : d.i) x = x != 0;
      break;
    }
    default: break;
  }
  return d;
}

// Copies one attribute into the field that matches its declared type and records that type in
// `kind`, which readers such as constantNodeValue test before they use the value.
Attr readAttr(const onnx::AttributeProto& a, const std::string& where) {
  Attr r;
  switch (a.type()) {
    case onnx::AttributeProto::INT: r.kind = Attr::Kind::Int; r.i = a.i(); break;
    case onnx::AttributeProto::FLOAT: r.kind = Attr::Kind::Float; r.f = a.f(); break;
    case onnx::AttributeProto::STRING: r.kind = Attr::Kind::String; r.s = a.s(); break;
    case onnx::AttributeProto::INTS:
      r.kind = Attr::Kind::Ints;
      r.ints.assign(a.ints().begin(), a.ints().end());
      break;
    case onnx::AttributeProto::FLOATS:
      r.kind = Attr::Kind::Floats;
      r.floats.assign(a.floats().begin(), a.floats().end());
      break;
    case onnx::AttributeProto::STRINGS:
      r.kind = Attr::Kind::Strings;
      r.strings.assign(a.strings().begin(), a.strings().end());
      break;
    case onnx::AttributeProto::GRAPH:
      r.kind = Attr::Kind::Graph;
      // The sub-graph is stored as bytes and not as nodes, because its names can only be resolved
      // against an enclosing graph; importBranch parses the bytes again when it is given one.
      if (!a.g().SerializeToString(&r.s)) throw Error(where + ": sub-graph does not serialise");
      break;
    case onnx::AttributeProto::TENSOR:
      r.kind = Attr::Kind::Tensor;
      r.t = std::make_shared<Data>(readTensor(a.t(), where + " attribute '" + a.name() + "'"));
      break;
    // An attribute of another type is recorded as Other instead of refused, so its presence alone
    // does not stop the import. A Constant node that carries one still fails in constantNodeValue.
    default: r.kind = Attr::Kind::Other; break;
  }
  return r;
}

// A Constant node becomes a constant value.
Data constantNodeValue(const Node& n, const std::string& label) {
  // Declared to return Data although it always throws, so that `return fail(...)` fits the
  // surrounding function.
  auto fail = [&](const std::string& what) -> Data { throw Error(label + ": " + what); };
  if (n.attrs.size() != 1) return fail("needs exactly one value attribute");
  const auto& [key, a] = *n.attrs.begin();
  if (key == "value" && a.kind == Attr::Kind::Tensor) return *a.t;
  // The empty shape makes this a scalar of rank 0, whereas value_floats gives a rank 1 tensor even
  // for a single element.
  if (key == "value_float" && a.kind == Attr::Kind::Float) return Data::floats({a.f}, {});
  if (key == "value_floats" && a.kind == Attr::Kind::Floats)
    return Data::floats(a.floats, {int64_t(a.floats.size())});
  if (key == "value_int" && a.kind == Attr::Kind::Int) return Data::scalarInt(a.i);
  if (key == "value_ints" && a.kind == Attr::Kind::Ints)
    return Data::ints(a.ints, {int64_t(a.ints.size())});
  return fail("unsupported attribute '" + key + "'");
}

// Refuses operator names the engine does not know, here and in every sub-graph.
void checkSubgraphOps(const onnx::GraphProto& gp) {
  for (const auto& np : gp.node()) {
    // Constant is let through by name because it has no Op; importNodes turns it into a value. The
    // recursion follows graph attributes to any depth, so an unknown operator deep inside a branch
    // fails the import at once and not when that branch is expanded.
    if (np.op_type() != "Constant" && !parseOp(np.op_type()))
      throw Error("node '" + np.name() + "' (" + np.op_type() + "): unsupported operator");
    for (const auto& a : np.attribute())
      if (a.type() == onnx::AttributeProto::GRAPH) checkSubgraphOps(a.g());
  }
}


// Converts a graph's nodes, placed so that every input is defined first. Names are looked up
// in `local` (renaming the sub-graph's own values) and then in g.
std::vector<Node> importNodes(Graph& g, const onnx::GraphProto& gp, const std::string& prefix,
                              std::map<std::string, std::string> local) {
  // Gives a negative id while the name is not defined yet, and the placement loop below uses that
  // as its test for readiness.
  auto lookup = [&](const std::string& nm) {
    auto it = local.find(nm);
    return g.valueId(it == local.end() ? nm : it->second);
  };
  std::vector<Node> nodes;
  // The four parallel vectors and `pending` share the index k of the node in the ONNX file. Names
  // stay as strings in this first pass, since a node may come before the nodes that produce its
  // inputs.
  std::vector<Node> pending;
  std::vector<std::string> labels;  // as Node::label, also for Constant nodes
  std::vector<bool> isConstant;
  pending.reserve(size_t(gp.node_size()));
  std::vector<std::vector<std::string>> inNames, outNames;
  for (int k = 0; k < gp.node_size(); ++k) {
    const auto& np = gp.node(k);
    Node n;
    // An unnamed node is called after its operator and position, for example Relu_7, so that error
    // texts can still point to it.
    n.name = prefix + (np.name().empty() ? np.op_type() + "_" + std::to_string(k) : np.name());
    const std::string label = "node '" + n.name + "' (" + np.op_type() + ")";
    if (!np.domain().empty() && np.domain() != "ai.onnx")
      throw Error(label + ": operator domain '" + np.domain() + "' is not supported");
    const bool constant = np.op_type() == "Constant";
    if (!constant) {
      const std::optional<Op> op = parseOp(np.op_type());
      if (!op) throw Error(label + ": unsupported operator");
      n.op = *op;
    }
    for (const auto& a : np.attribute()) {
      if (a.name().empty()) throw Error(label + ": attribute without a name");
      if (a.type() == onnx::AttributeProto::GRAPH) checkSubgraphOps(a.g());
      n.attrs[a.name()] = readAttr(a, label);
    }
    pending.push_back(std::move(n));
    labels.push_back(label);
    isConstant.push_back(constant);
    inNames.emplace_back(np.input().begin(), np.input().end());
    outNames.emplace_back(np.output().begin(), np.output().end());
  }
  // Placement repeats passes over the nodes until all are placed. If the file lists B before A and
  // B reads A's output, the first pass places only A and the second places B. A file already in
  // order needs one pass.
  std::vector<bool> placed(pending.size(), false);
  size_t left = pending.size();
  while (left) {
    bool progress = false;
    for (size_t k = 0; k < pending.size(); ++k) {
      if (placed[k]) continue;
      bool ready = true;
      // An empty name marks an omitted optional input and never holds a node back.
      for (const auto& nm : inNames[k])
        if (!nm.empty() && lookup(nm) < 0) { ready = false; break; }
      if (!ready) continue;
      // Moving out of `pending` is fine because `placed` keeps this index from being visited
      // again; the label lives in its own vector and stays valid.
      Node n = std::move(pending[k]);
      const std::string& label = labels[k];
      // Omitted inputs become -1 and keep their slot, since operators identify their inputs by
      // position.
      for (const auto& nm : inNames[k]) n.inputs.push_back(nm.empty() ? -1 : lookup(nm));
      if (outNames[k].empty()) throw Error(label + ": has no outputs");
      for (const auto& nm : outNames[k]) {
        if (nm.empty()) { n.outputs.push_back(-1); continue; }
        // At the top level a name may be defined once. In a sub-graph only its own names count, so
        // a branch may reuse a name of the enclosing graph: with prefix "b." its value "x" becomes
        // "b.x" and later lookups in the branch find that one.
        if (lookup(nm) >= 0 && (prefix.empty() || local.count(nm))) throw Error(label + ": redefines value '" + nm + "'");
        const std::string full = prefix + nm;
        if (g.valueId(full) >= 0) throw Error(label + ": redefines value '" + full + "'");
        local[nm] = full;
        n.outputs.push_back(g.addValue(full));
      }
      // The node itself is dropped and its output becomes a typed constant, so later passes see it
      // just like an initializer.
      if (isConstant[k]) {
        if (n.outputs.size() != 1 || n.outputs[0] < 0) throw Error(label + ": needs one output");
        Value& v = g.values[size_t(n.outputs[0])];
        Data d = constantNodeValue(n, label);
        v.kind = ValueKind::Const;
        v.type = d.type;
        v.typed = true;
        for (int64_t sz : d.shape) v.shape.push_back({0, sz});
        v.data = std::make_shared<Data>(std::move(d));
      } else {
        nodes.push_back(std::move(n));
      }
      placed[k] = true;
      --left;
      progress = true;
    }
    if (!progress) {
      for (size_t k = 0; k < pending.size(); ++k) {
        if (placed[k]) continue;
        for (const auto& nm : inNames[k])
          if (!nm.empty() && lookup(nm) < 0)
            throw Error(labels[k] + ": input '" + nm + "' is never defined");
      }
      throw Error("ONNX graph has a cycle");
    }
  }
  return nodes;
}

}  // namespace

// Adds a branch's initializers and values to g under `prefix` and returns its nodes without
// appending them to g.nodes; their place is the caller's decision. The prefix must differ for each
// expansion, since a name that already exists in g is refused.
std::vector<Node> importBranch(Graph& g, const std::string& serialized, const std::string& prefix,
                               std::vector<int>& outputs) {
  onnx::GraphProto gp;
  if (!gp.ParseFromString(serialized)) throw Error("sub-graph does not parse");
  std::map<std::string, std::string> local;
  for (const auto& init : gp.initializer()) {
    const std::string full = prefix + init.name();
    if (g.valueId(full) >= 0) throw Error("sub-graph initializer '" + full + "' defined twice");
    g.addConst(full, readTensor(init, "initializer '" + full + "'"));
    local[init.name()] = full;
  }
  auto nodes = importNodes(g, gp, prefix, local);
  // Output names: branch-local first, then the enclosing graph.
  outputs.clear();
  for (const auto& out : gp.output()) {
    // importNodes got `local` by value, so the renames it made are not visible here and the full
    // name is rebuilt from the prefix. The second lookup covers a branch that returns a value of
    // the enclosing graph directly.
    int v = g.valueId(prefix + out.name());
    if (v < 0) v = g.valueId(out.name());
    if (v < 0) throw Error("sub-graph output '" + out.name() + "' is never defined");
    outputs.push_back(v);
  }
  return nodes;
}

Graph importOnnx(const uint8_t* bytes, size_t size) {
  if (size == 0) throw Error("ONNX model is empty");
  // ParseFromArray takes the size as an int, so a larger buffer would be passed with a wrong
  // length.
  if (size > size_t(INT_MAX)) throw Error("ONNX model is too large");
  onnx::ModelProto model;
  if (!model.ParseFromArray(bytes, int(size)))
    throw Error("ONNX model does not parse (truncated or corrupted data)");
  if (!model.has_graph()) throw Error("ONNX model has no graph");

  Graph g;
  bool haveOpset = false;
  for (const auto& o : model.opset_import()) {
    // ONNX writes its standard domain either as an empty string or as "ai.onnx". Imports of other
    // domains are ignored here; a node that uses one is refused in importNodes.
    if (o.domain().empty() || o.domain() == "ai.onnx") {
      g.opset = o.version();
      haveOpset = true;
    }
  }
  if (!haveOpset) throw Error("ONNX model imports no standard operator set");
  if (g.opset < 7 || g.opset > 21)
    throw Error("ONNX operator set " + std::to_string(g.opset) + " is not supported");

  const onnx::GraphProto& gp = model.graph();
  // Initializers have to be registered before the inputs: older models list every initializer as a
  // graph input too, and the check in the next loop tells the two apart by the name already being
  // known.
  for (const auto& init : gp.initializer()) {
    if (init.name().empty()) throw Error("ONNX initializer without a name");
    if (g.valueId(init.name()) >= 0) throw Error("ONNX initializer '" + init.name() + "' defined twice");
    g.addConst(init.name(), readTensor(init, "initializer '" + init.name() + "'"));
  }
  for (const auto& in : gp.input()) {
    if (g.valueId(in.name()) >= 0) continue;  // an initializer listed as input
    if (in.name().empty()) throw Error("ONNX graph input without a name");
    g.inputs.push_back(g.addValue(in.name()));
  }

  // The empty prefix leaves names as they are in the model. Inputs and initializers are in g by
  // now, so each of them counts as defined from the first pass on.
  g.nodes = importNodes(g, gp, "", {});
  for (const auto& out : gp.output()) {
    int v = g.valueId(out.name());
    if (v < 0) throw Error("ONNX graph output '" + out.name() + "' is never defined");
    g.outputs.push_back(v);
  }
  if (g.inputs.empty()) throw Error("ONNX graph has no inputs");
  if (g.outputs.empty()) throw Error("ONNX graph has no outputs");
  return g;
}

}  // namespace nn::detail
