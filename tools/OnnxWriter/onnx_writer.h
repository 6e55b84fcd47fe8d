// A small writer of ONNX model files (the protobuf wire format, written by hand), so tests and
// the model generator can make models at build and test time without a Python toolchain.
// It writes what it is given; ONNX Runtime is the judge of whether the graph is valid.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nv::onnx {

enum class DataType : int32_t { Float = 1, Int32 = 6, Int64 = 7, Bool = 9 };

// value >= 0: a fixed dimension; otherwise the symbolic dimension `param` (may be empty).
struct Dim {
  int64_t value = -1;
  std::string param;
};

struct ValueInfo {
  std::string name;
  DataType type = DataType::Float;
  std::vector<Dim> shape;
};

// Float tensors take `floats`; Int32, Int64 and Bool tensors take `ints`.
struct Tensor {
  std::string name;
  DataType type = DataType::Float;
  std::vector<int64_t> dims;
  std::vector<float> floats;
  std::vector<int64_t> ints;
};

// Exactly one of the value members is meant to be set.
struct Attribute {
  std::string name;
  std::optional<float> f;
  std::optional<int64_t> i;
  std::optional<std::string> s;
  std::vector<float> floats;
  std::vector<int64_t> ints;
  std::optional<Tensor> t;
};

struct Node {
  std::string op;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<Attribute> attributes;
  std::string name;
};

struct Model {
  int64_t irVersion = 8;
  int64_t opset = 17;
  std::string producer = "nuvro";
  std::string graphName = "graph";
  std::vector<Node> nodes;
  std::vector<Tensor> initializers;
  std::vector<ValueInfo> inputs;
  std::vector<ValueInfo> outputs;
  std::vector<std::pair<std::string, std::string>> metadata;
};

// The model as ONNX protobuf bytes.
std::string serialize(const Model& model);

// Writes the model to path (replacing it). false on an I/O error.
bool writeFile(const Model& model, const std::filesystem::path& path);

// Convenience constructors for the common cases.
Tensor floatTensor(std::string name, std::vector<int64_t> dims, std::vector<float> values);
Tensor int64Tensor(std::string name, std::vector<int64_t> dims, std::vector<int64_t> values);
ValueInfo floatInput(std::string name, std::vector<int64_t> dims);  // a negative dim is symbolic

}  // namespace nv::onnx
