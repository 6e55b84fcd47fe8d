/*
 * Turns a Model into ONNX protobuf bytes without the protobuf library, and saves them to disk.
 * Data flows from the inside out: each helper encodes one kind of message into its own Out buffer
 * and returns it as a string, which the caller embeds as a length-prefixed field. serialize joins
 * the graph, opset and metadata this way, and writeFile stores its result. The encoders keep no
 * shared state, so the same model gives the same bytes. The functions at the end only fill the
 * plain structs that serialize reads.
 */
#include "OnnxWriter/onnx_writer.h"

#include <cstring>
#include <fstream>

namespace nv::onnx {
namespace {

// Protobuf wire types.
constexpr uint32_t kVarint = 0;
constexpr uint32_t kFixed32 = 5;
constexpr uint32_t kBytes = 2;

class Out {
 public:
  // Writes seven bits per byte, lowest group first, with the high bit set on all but the last
  // byte. For 300 the loop pushes 0xAC, leaving 2, which goes out as 0x02. Zero still takes one
  // byte.
  void varint(uint64_t v) {
    while (v >= 0x80) {
      buf_.push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    buf_.push_back(static_cast<char>(v));
  }
  // The field number sits above the three wire type bits. Field 20 as a varint gives 160, which
  // itself needs two bytes: 0xA0 0x01.
  void key(uint32_t field, uint32_t wire) { varint((static_cast<uint64_t>(field) << 3) | wire); }
  void intField(uint32_t field, int64_t v) {
    key(field, kVarint);
    // The cast keeps the two's complement bits, as protobuf's int64 expects, so a negative value
    // such as -1 takes ten bytes.
    varint(static_cast<uint64_t>(v));
  }
  void floatField(uint32_t field, float v) {
    key(field, kFixed32);
    raw(&v, sizeof v);
  }
  void bytesField(uint32_t field, const std::string& s) {
    key(field, kBytes);
    varint(s.size());
    buf_ += s;
  }
  void raw(const void* p, size_t n) { buf_.append(static_cast<const char*>(p), n); }
  // Moves the buffer out, so call it once, when the message is complete.
  std::string take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// Dimensions are written one field each, so a tensor without dims is a scalar. The element count
// is not compared with the dims.
std::string tensorBytes(const Tensor& t) {
  Out o;
  for (int64_t d : t.dims) o.intField(1, d);
  o.intField(2, static_cast<int32_t>(t.type));
  if (!t.name.empty()) o.bytesField(8, t.name);
  // Raw little-endian data (field 9) keeps every element type in one form.
  std::string data;
  switch (t.type) {
    case DataType::Float:
      data.resize(t.floats.size() * sizeof(float));
      if (!data.empty()) std::memcpy(data.data(), t.floats.data(), data.size());
      break;
    case DataType::Int64:
      data.resize(t.ints.size() * sizeof(int64_t));
      if (!data.empty()) std::memcpy(data.data(), t.ints.data(), data.size());
      break;
    case DataType::Int32:
      for (int64_t v : t.ints) {
        // Values are narrowed from the 64-bit storage, so they must fit in 32 bits.
        auto x = static_cast<int32_t>(v);
        data.append(reinterpret_cast<const char*>(&x), sizeof x);
      }
      break;
    case DataType::Bool:
      for (int64_t v : t.ints) data.push_back(v != 0 ? 1 : 0);
      break;
  }
  o.bytesField(9, data);
  return o.take();
}

std::string attributeBytes(const Attribute& a) {
  // AttributeProto.type values.
  constexpr int64_t kFloat = 1, kInt = 2, kString = 3, kTensor = 4, kFloats = 6, kInts = 7;
  Out o;
  o.bytesField(1, a.name);
  // The first member set in this order wins, and the type in field 20 must match the field written
  // beside it. With nothing set, the last branch writes an integer list of length zero.
  if (a.f) {
    o.floatField(2, *a.f);
    o.intField(20, kFloat);
  } else if (a.i) {
    o.intField(3, *a.i);
    o.intField(20, kInt);
  } else if (a.s) {
    o.bytesField(4, *a.s);
    o.intField(20, kString);
  } else if (a.t) {
    o.bytesField(5, tensorBytes(*a.t));
    o.intField(20, kTensor);
  } else if (!a.floats.empty()) {
    for (float v : a.floats) o.floatField(7, v);
    o.intField(20, kFloats);
  } else {
    for (int64_t v : a.ints) o.intField(8, v);
    o.intField(20, kInts);
  }
  return o.take();
}

std::string nodeBytes(const Node& n) {
  Out o;
  for (const auto& in : n.inputs) o.bytesField(1, in);
  for (const auto& out : n.outputs) o.bytesField(2, out);
  if (!n.name.empty()) o.bytesField(3, n.name);
  o.bytesField(4, n.op);
  for (const auto& a : n.attributes) o.bytesField(5, attributeBytes(a));
  return o.take();
}

std::string valueInfoBytes(const ValueInfo& v) {
  Out shape;
  // A protobuf length precedes its content, so dim, shape, tensor type and type are each finished
  // before the next level embeds them. Zero counts as a fixed dimension.
  for (const Dim& d : v.shape) {
    Out dim;
    if (d.value >= 0) {
      dim.intField(1, d.value);
    } else {
      dim.bytesField(2, d.param);
    }
    shape.bytesField(1, dim.take());
  }
  Out tensorType;
  tensorType.intField(1, static_cast<int32_t>(v.type));
  tensorType.bytesField(2, shape.take());
  Out type;
  type.bytesField(1, tensorType.take());
  Out o;
  o.bytesField(1, v.name);
  o.bytesField(2, type.take());
  return o.take();
}

}  // namespace

std::string serialize(const Model& model) {
  Out graph;
  for (const Node& n : model.nodes) graph.bytesField(1, nodeBytes(n));
  graph.bytesField(2, model.graphName);
  for (const Tensor& t : model.initializers) graph.bytesField(5, tensorBytes(t));
  for (const ValueInfo& v : model.inputs) graph.bytesField(11, valueInfoBytes(v));
  for (const ValueInfo& v : model.outputs) graph.bytesField(12, valueInfoBytes(v));

  Out opset;
  opset.bytesField(1, "");
  opset.intField(2, model.opset);

  Out o;
  o.intField(1, model.irVersion);
  o.bytesField(2, model.producer);
  o.bytesField(7, graph.take());
  o.bytesField(8, opset.take());
  for (const auto& [key, value] : model.metadata) {
    Out entry;
    entry.bytesField(1, key);
    entry.bytesField(2, value);
    o.bytesField(14, entry.take());
  }
  return o.take();
}

bool writeFile(const Model& model, const std::filesystem::path& path) {
  std::string bytes = serialize(model);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  // Tested after close, because the final flush can fail too. A failed open or write also leaves
  // the stream in a failed state.
  return static_cast<bool>(out);
}

Tensor floatTensor(std::string name, std::vector<int64_t> dims, std::vector<float> values) {
  Tensor t;
  t.name = std::move(name);
  t.type = DataType::Float;
  t.dims = std::move(dims);
  t.floats = std::move(values);
  return t;
}

Tensor int64Tensor(std::string name, std::vector<int64_t> dims, std::vector<int64_t> values) {
  Tensor t;
  t.name = std::move(name);
  t.type = DataType::Int64;
  t.dims = std::move(dims);
  t.ints = std::move(values);
  return t;
}

ValueInfo floatInput(std::string name, std::vector<int64_t> dims) {
  ValueInfo v;
  v.name = std::move(name);
  v.type = DataType::Float;
  for (size_t k = 0; k < dims.size(); ++k) {
    Dim d;
    if (dims[k] >= 0) {
      d.value = dims[k];
    } else {
      // The position makes each symbolic name distinct, so unknown dimensions are not tied to one
      // another: {-1, 3, -1} becomes d0, 3, d2.
      d.param = "d" + std::to_string(k);
    }
    v.shape.push_back(d);
  }
  return v;
}

}  // namespace nv::onnx
