/*
 * Walks raw protocol buffer bytes from the model message to its graph and on to one input's shape,
 * without building a parsed tree. Reader splits a message into fields, and for_each hands the
 * matching nested messages to callbacks, which descend one level each. Field values point into the
 * caller's buffer, so that buffer must outlive the walk. The graph is passed over twice:
 * initializer names have to be collected first, because inputs are then filtered against them.
 */
#include "accel_sim_onnx_input.h"

#include <set>
#include <string>

namespace accel_sim {

namespace {

// Field numbers of the ONNX schema that lead to an input's shape.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphInitializer = 5, kGraphInput = 11;
constexpr uint32_t kTensorName = 8;
constexpr uint32_t kValueInfoName = 1, kValueInfoType = 2;
constexpr uint32_t kTypeTensor = 1, kTensorTypeShape = 2, kShapeDim = 1;
constexpr uint32_t kDimValue = 1, kDimParam = 2;

// One field of a protocol buffer message: its number and, for a varint,
// the value, for a length-delimited field, the bytes.
struct Field {
  uint32_t number = 0;
  uint32_t wire = 0;
  uint64_t value = 0;
  const uint8_t *bytes = nullptr;
  size_t size = 0;
};

class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
  bool done() const { return p_ == end_; }
  // The next field; false on malformed bytes.
  bool next(Field *f) {
    uint64_t key = 0;
    // Key 0x3A (58) gives number 58 >> 3 = 7 and wire type 58 & 7 = 2, the graph field of the
    // model.
    if (!varint(&key) || key >> 32 != 0) return false;
    f->number = static_cast<uint32_t>(key >> 3);
    f->wire = static_cast<uint32_t>(key & 7);
    switch (f->wire) {
      case 0: return varint(&f->value);
      case 1: return skip(8);
      case 5: return skip(4);
      case 2: {
        uint64_t n = 0;
        // The length is compared with the bytes left before p_ moves, so a huge value cannot carry
        // the pointer past end_.
        if (!varint(&n) || n > uint64_t(end_ - p_)) return false;
        f->bytes = p_;
        f->size = static_cast<size_t>(n);
        p_ += n;
        return true;
      }
      default: return false;  // groups are not used by ONNX
    }
  }

 private:
  bool varint(uint64_t *v) {
    *v = 0;
    // Seven bits a byte, lowest group first: 0xAC 0x02 is 44 + (2 << 7) = 300. A tenth byte that
    // still has its top bit set ends the loop as malformed.
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) return false;
      const uint8_t b = *p_++;
      *v |= uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  }
  bool skip(size_t n) {
    if (size_t(end_ - p_) < n) return false;
    p_ += n;
    return true;
  }
  const uint8_t *p_;
  const uint8_t *end_;
};

// Calls `each` for every length-delimited field `number` of the message;
// false on malformed bytes or when `each` says so.
template <typename Each>
bool for_each(const uint8_t *data, size_t size, uint32_t number, Each &&each) {
  Reader r(data, size);
  Field f;
  while (!r.done()) {
    if (!r.next(&f)) return false;
    // The wire type is tested too, since f is reused and a varint field leaves the bytes and size
    // of an earlier field in it.
    if (f.number == number && f.wire == 2 && !each(f)) return false;
  }
  return true;
}

// A repeated field overwrites the name, so the last one wins. A missing name comes out as the
// empty string.
std::string name_of(const Field &message, uint32_t number) {
  std::string name;
  for_each(message.bytes, message.size, number, [&](const Field &f) {
    name.assign(reinterpret_cast<const char *>(f.bytes), f.size);
    return true;
  });
  return name;
}

// The lambdas run from type down to dim, each handling one nesting level. A shape without
// dimensions is accepted and leaves dims empty, while an input with no tensor shape at all fails.
bool dims_of(const Field &value_info, std::vector<int64_t> *dims) {
  dims->clear();
  bool shaped = false;
  auto dim = [&](const Field &d) {
    int64_t v = -1;
    Reader r(d.bytes, d.size);
    Field f;
    while (!r.done()) {
      if (!r.next(&f)) return false;
      if (f.number == kDimValue && f.wire == 0) v = static_cast<int64_t>(f.value);
      if (f.number == kDimParam) v = -1;
    }
    dims->push_back(v);
    return true;
  };
  auto shape = [&](const Field &s) {
    shaped = true;
    return for_each(s.bytes, s.size, kShapeDim, dim);
  };
  auto tensor = [&](const Field &t) { return for_each(t.bytes, t.size, kTensorTypeShape, shape); };
  auto type = [&](const Field &t) { return for_each(t.bytes, t.size, kTypeTensor, tensor); };
  return for_each(value_info.bytes, value_info.size, kValueInfoType, type) && shaped;
}

}  // namespace

bool onnx_first_input_dims(const uint8_t *data, size_t size, std::vector<int64_t> *dims) {
  Field graph;
  int graphs = 0;
  if (!for_each(data, size, kModelGraph, [&](const Field &f) {
        graph = f;
        ++graphs;
        return true;
      }) ||
      graphs != 1)
    return false;
  // ONNX files may list weights among the graph inputs as well; their names are gathered here so
  // that those inputs can be passed over.
  std::set<std::string> initializers;
  if (!for_each(graph.bytes, graph.size, kGraphInitializer, [&](const Field &f) {
        initializers.insert(name_of(f, kTensorName));
        return true;
      }))
    return false;
  bool found = false;
  const bool well_formed = for_each(graph.bytes, graph.size, kGraphInput, [&](const Field &f) {
    // Returning true after the match keeps the walk going, so malformed bytes later in the graph
    // still fail the call.
    if (found || initializers.count(name_of(f, kValueInfoName)) != 0) return true;
    found = dims_of(f, dims);
    // If the first real input has no usable shape the search stops here; a later input is not
    // tried in its place.
    return found;
  });
  return well_formed && found;
}

}  // namespace accel_sim
