// Padding in front of a convolution: zero padding of the frequency axis is taken over by the
// convolution itself, padding with another value is not; both give the padded input's sums.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/nn/nn.h"

namespace nn::test {
namespace {

constexpr int64_t kWidth = 5, kOut = 3;  // input columns; output columns (stride 2)
const float kWeights[2][3] = {{0.5f, -1.25f, 2.f}, {1.5f, 0.75f, -0.5f}};
const float kBias[2] = {0.125f, -0.25f};

void floats(onnx::GraphProto* g, const std::string& name, std::vector<int64_t> dims, std::vector<float> v) {
  onnx::TensorProto* t = g->add_initializer();
  t->set_name(name);
  t->set_data_type(onnx::TensorProto::FLOAT);
  for (int64_t d : dims) t->add_dims(d);
  for (float x : v) t->add_float_data(x);
}

void io(onnx::ValueInfoProto* v, const std::string& name, int64_t width) {
  v->set_name(name);
  auto* t = v->mutable_type()->mutable_tensor_type();
  t->set_elem_type(onnx::TensorProto::FLOAT);
  for (int64_t d : {int64_t(1), int64_t(2), int64_t(-1), width}) {
    auto* dim = t->mutable_shape()->add_dim();
    if (d < 0) dim->set_dim_param("S");
    else dim->set_dim_value(d);
  }
}

void ints(onnx::NodeProto* n, const std::string& name, std::vector<int64_t> v) {
  onnx::AttributeProto* a = n->add_attribute();
  a->set_name(name);
  a->set_type(onnx::AttributeProto::INTS);
  for (int64_t x : v) a->add_ints(x);
}

// x [1, 2, S, 5] padded by one column in front and two behind with `value`, then a depth-wise
// convolution (1 x 3, stride 2 along the columns) with a bias.
std::string model(float value) {
  onnx::ModelProto m;
  m.set_ir_version(7);
  m.add_opset_import()->set_version(14);
  onnx::GraphProto* g = m.mutable_graph();
  g->set_name("padded_conv");
  io(g->add_input(), "x", kWidth);
  io(g->add_output(), "y", kOut);
  onnx::TensorProto* pads = g->add_initializer();
  pads->set_name("pads");
  pads->set_data_type(onnx::TensorProto::INT64);
  pads->add_dims(8);
  for (int64_t p : {0, 0, 0, 1, 0, 0, 0, 2}) pads->add_int64_data(p);
  floats(g, "value", {}, {value});
  floats(g, "w", {2, 1, 1, 3}, {kWeights[0][0], kWeights[0][1], kWeights[0][2], kWeights[1][0], kWeights[1][1], kWeights[1][2]});
  floats(g, "b", {2}, {kBias[0], kBias[1]});
  onnx::NodeProto* pad = g->add_node();
  pad->set_op_type("Pad");
  for (const char* in : {"x", "pads", "value"}) pad->add_input(in);
  pad->add_output("padded");
  onnx::NodeProto* conv = g->add_node();
  conv->set_op_type("Conv");
  for (const char* in : {"padded", "w", "b"}) conv->add_input(in);
  conv->add_output(std::string("y"));  // GCC 12 warns falsely (-Wrestrict) on the char* form
  ints(conv, "kernel_shape", {1, 3});
  ints(conv, "strides", {1, 2});
  onnx::AttributeProto* group = conv->add_attribute();
  group->set_name("group");
  group->set_type(onnx::AttributeProto::INT);
  group->set_i(2);
  return m.SerializeAsString();
}

TEST(NnConvPadding, PaddedInputsGiveThePaddedSums) {
  for (float value : {0.f, 0.5f}) {
    const std::string bytes = model(value);
    Model m = Model::load({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    m.setInputFact(0, InputFact{DataType::Float32, {Dim::fixed(1), Dim::fixed(2), Dim::streaming(), Dim::fixed(kWidth)}});
    m.analyse();
    m.simplify();
    m.toStreaming(1);
    m.optimise();
    for (WeightPrecision precision : {WeightPrecision::Single, WeightPrecision::Half}) {
      auto plan = m.plan(precision);
      for (int frame = 0; frame < 3; ++frame) {
        std::vector<float> x(2 * kWidth);
        for (size_t k = 0; k < x.size(); ++k) x[k] = std::sin(float(k * 7 + frame * 3)) * 2.f;
        std::copy(x.begin(), x.end(), plan->input(0).begin());
        plan->run();
        const auto y = plan->output(0).f32();
        ASSERT_EQ(y.size(), size_t(2 * kOut));
        for (int c = 0; c < 2; ++c)
          for (int64_t j = 0; j < kOut; ++j) {
            double want = kBias[c];
            for (int64_t q = 0; q < 3; ++q) {
              const int64_t col = 2 * j + q - 1;  // column of the unpadded input
              const double in = col >= 0 && col < kWidth ? x[size_t(c * kWidth + col)] : value;
              // The test weights are exact in half precision.
              want += double(kWeights[c][q]) * in;
            }
            EXPECT_NEAR(y[size_t(c * kOut + j)], want, 1e-5) << "value " << value << " channel " << c << " column " << j;
          }
      }
    }
  }
}

}  // namespace
}  // namespace nn::test
