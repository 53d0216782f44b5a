/*
 * Strips all-zero "output_padding" attributes from ConvTranspose nodes by working on the
 * serialized model bytes. drop_zero_output_padding passes the graph field to patch_graph, which
 * passes its nodes to patch_node, which asks zero_output_padding about their attributes. An empty
 * optional coming back means "unchanged", and the caller then copies the original field; otherwise
 * the new message is wrapped again, so the length prefixes above a change are recomputed. A Field
 * only views the buffer it was parsed from, so that buffer must outlive it. A parse failure in an
 * examined message ends the whole edit.
 */
#include "analyzer/separate/onnx_patch.h"

#include <cstring>
#include <optional>
#include <string_view>

#include <fmt/format.h>

namespace analyzer::separate::onnx_patch {

// Seven bits per byte, lowest group first: the bytes AC 02 give 0x2C + (2 << 7) = 44 + 256 = 300.
// On failure `pos` stays after the bytes already read.
Result<uint64_t> read_varint(Bytes bytes, uint64_t& pos) {
  uint64_t value = 0;
  // Ten groups cover 64 bits. The tenth is shifted by 63, the last shift that is still defined for
  // a 64-bit value.
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return Result<uint64_t>::fail("truncated varint");
    const uint8_t b = bytes[pos++];
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);  // bits beyond 63 fall off
    if (!(b & 0x80)) return value;
  }
  return Result<uint64_t>::fail("varint too long");
}

Result<std::vector<Field>> parse(Bytes bytes) {
  using R = Result<std::vector<Field>>;
  std::vector<Field> fields;
  const uint64_t end = bytes.size();
  uint64_t pos = 0;
  while (pos < end) {
    const uint64_t start = pos;
    auto key = read_varint(bytes, pos);
    if (!key) return R::fail(key.error());
    Field f;
    // The low three bits are the wire type, the rest the number: key 0x3A (58) is field 7 with
    // wire type 2.
    f.number = static_cast<uint32_t>(*key >> 3);
    f.wire = static_cast<uint8_t>(*key & 7);
    // For a varint or fixed field the payload starts right after the key. The length-delimited
    // case moves `from` past its length prefix as well.
    uint64_t from = pos;
    switch (f.wire) {
      case 0: {
        auto v = read_varint(bytes, pos);
        if (!v) return R::fail(v.error());
        break;
      }
      case 1:
      case 5: {
        const uint64_t n = f.wire == 1 ? 8 : 4;
        // `pos` never exceeds `end`, so the subtraction cannot wrap.
        if (end - pos < n) return R::fail("truncated field");
        pos += n;
        break;
      }
      case 2: {
        auto len = read_varint(bytes, pos);
        if (!len) return R::fail(len.error());
        // Tested before the addition below, which could otherwise wrap to a small number and pass
        // the bounds check.
        if (*len > UINT64_MAX - pos) return R::fail("length overflow");
        if (pos + *len > end) return R::fail("truncated field");
        from = pos;
        pos += *len;
        break;
      }
      default: return R::fail(fmt::format("unsupported protobuf wire type {}", f.wire));
    }
    f.whole = bytes.subspan(start, pos - start);
    f.payload = bytes.subspan(from, pos - from);
    fields.push_back(f);
  }
  return fields;
}

// The key is 8 * number + 2, so 7 gives 58. A number of 16 would give 130, whose top bit reads as
// "another byte follows". A length of 300 is written as AC 02.
void write_len_field(std::vector<uint8_t>& out, uint32_t number, Bytes bytes) {
  out.push_back(static_cast<uint8_t>(number * 8 + 2));
  uint64_t n = bytes.size();
  while (n >= 0x80) {
    out.push_back(static_cast<uint8_t>(n | 0x80));
    n >>= 7;
  }
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace analyzer::separate::onnx_patch

namespace analyzer::separate {

namespace {

using namespace onnx_patch;

// Field numbers of the published ONNX messages.
constexpr uint32_t kModelGraph = 7;
constexpr uint32_t kGraphNode = 1;
constexpr uint32_t kNodeOpType = 4;
constexpr uint32_t kNodeAttribute = 5;
constexpr uint32_t kAttrName = 1;
constexpr uint32_t kAttrInts = 8;

bool payload_is(const Field& f, std::string_view text) {
  // The sizes are compared first, so memcmp never reads past the payload.
  return f.payload.size() == text.size() && std::memcmp(f.payload.data(), text.data(), text.size()) == 0;
}

void append(std::vector<uint8_t>& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

// True when the attribute is an "output_padding" with only zero values.
Result<bool> zero_output_padding(Bytes attribute) {
  auto fields = parse(attribute);
  if (!fields) return Result<bool>::fail(fields.error());
  bool named = false;
  // Starts true, so an "output_padding" that lists no integers at all counts as zero too.
  bool zero = true;
  for (const Field& f : *fields) {
    if (f.number == kAttrName && f.wire == 2) {
      named = payload_is(f, "output_padding");
    } else if (f.number == kAttrInts && f.wire == 0) {
      // Repeated integers may come one per field or packed into one length-delimited field. Both
      // forms are read, and one non-zero value in either keeps the attribute.
      uint64_t pos = 0;
      auto v = read_varint(f.payload, pos);
      if (!v) return Result<bool>::fail(v.error());
      if (*v != 0) zero = false;
    } else if (f.number == kAttrInts && f.wire == 2) {
      uint64_t pos = 0;
      while (pos < f.payload.size()) {
        auto v = read_varint(f.payload, pos);
        if (!v) return Result<bool>::fail(v.error());
        if (*v != 0) zero = false;
      }
    }
  }
  return !fields->empty() && named && zero;
}

// The node without its zero paddings, or nothing when it stays as it is.
Result<std::optional<std::vector<uint8_t>>> patch_node(Bytes node) {
  using R = Result<std::optional<std::vector<uint8_t>>>;
  auto fields = parse(node);
  if (!fields) return R::fail(fields.error());
  // The operator type is settled in a pass of its own, because protobuf fields may come in any
  // order and an attribute could precede it.
  bool conv_transpose = false;
  for (const Field& f : *fields) {
    if (f.number == kNodeOpType && f.wire == 2 && payload_is(f, "ConvTranspose")) conv_transpose = true;
  }
  if (!conv_transpose) return std::optional<std::vector<uint8_t>>();
  std::vector<uint8_t> out;
  out.reserve(node.size());
  bool dropped = false;
  for (const Field& f : *fields) {
    if (f.number == kNodeAttribute && f.wire == 2) {
      auto zero = zero_output_padding(f.payload);
      if (!zero) return R::fail(zero.error());
      if (*zero) {
        dropped = true;
        continue;
      }
    }
    append(out, f.whole);
  }
  // With no attribute dropped, `out` merely repeats the input. Returning nothing lets patch_graph
  // keep the node's original bytes, length prefix included.
  if (!dropped) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

Result<std::optional<std::vector<uint8_t>>> patch_graph(Bytes graph) {
  using R = Result<std::optional<std::vector<uint8_t>>>;
  auto fields = parse(graph);
  if (!fields) return R::fail(fields.error());
  std::vector<uint8_t> out;
  out.reserve(graph.size());
  bool changed = false;
  for (const Field& f : *fields) {
    if (f.number == kGraphNode && f.wire == 2) {
      auto node = patch_node(f.payload);
      if (!node) return R::fail(node.error());
      // `*node` is the optional and `**node` the bytes: a node that was rebuilt is written under a
      // fresh length, and the old field is skipped.
      if (*node) {
        write_len_field(out, kGraphNode, **node);
        changed = true;
        continue;
      }
    }
    append(out, f.whole);
  }
  if (!changed) return std::optional<std::vector<uint8_t>>();
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

}  // namespace

Result<std::vector<uint8_t>> drop_zero_output_padding(Bytes model) {
  using R = Result<std::vector<uint8_t>>;
  auto fields = parse(model);
  if (!fields) return R::fail(fields.error());
  std::vector<uint8_t> out;
  out.reserve(model.size());
  for (const Field& f : *fields) {
    if (f.number == kModelGraph && f.wire == 2) {
      auto graph = patch_graph(f.payload);
      if (!graph) return R::fail(graph.error());
      if (*graph) {
        write_len_field(out, kModelGraph, **graph);
        continue;
      }
    }
    // Fields other than a changed graph keep their bytes and their place, so a model without a
    // graph field comes out as it went in.
    append(out, f.whole);
  }
  return out;
}

}  // namespace analyzer::separate
