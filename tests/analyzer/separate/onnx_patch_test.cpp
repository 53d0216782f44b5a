// The protobuf walk and the output-padding patch, on byte cases built here
// with our own writer, and on the stand-in separation model cross-checked
// with python3-onnx.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "analyzer/separate/onnx_patch.h"
#include "support/proc.h"

namespace onnx_patch_test {

using analyzer::separate::drop_zero_output_padding;
using analyzer::separate::onnx_patch::Bytes;
using analyzer::separate::onnx_patch::parse;
using analyzer::separate::onnx_patch::read_varint;
using analyzer::separate::onnx_patch::write_len_field;
using Buf = std::vector<uint8_t>;

Buf varint(uint64_t v) {
  Buf out;
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
  return out;
}
Buf cat(std::initializer_list<Buf> parts) {
  Buf out;
  for (const Buf& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Buf text(const std::string& s) { return Buf(s.begin(), s.end()); }
Buf len_field(uint32_t number, const Buf& payload) {
  Buf out;
  write_len_field(out, number, payload);
  return out;
}
Buf varint_field(uint32_t number, uint64_t v) { return cat({varint(number << 3), varint(v)}); }

// AttributeProto: name (1), type (20, INTS = 7), ints (8).
Buf ints_attr(const std::string& name, std::vector<uint64_t> ints, bool packed) {
  Buf body = len_field(1, text(name));
  if (packed) {
    Buf values;
    for (uint64_t v : ints) values = cat({values, varint(v)});
    body = cat({body, len_field(8, values)});
  } else {
    for (uint64_t v : ints) body = cat({body, varint_field(8, v)});
  }
  return cat({body, varint_field(20, 7)});
}
// NodeProto: input (1), output (2), op_type (4), attributes (5).
Buf node(const std::string& op, std::vector<Buf> attrs) {
  Buf body = cat({len_field(1, text("in")), len_field(2, text("out")), len_field(4, text(op))});
  for (const Buf& a : attrs) body = cat({body, len_field(5, a)});
  return body;
}
// ModelProto: ir_version (1), graph (7), opset (8); the graph has a name (2)
// and an initializer (5) around its nodes.
Buf model(std::vector<Buf> nodes) {
  Buf graph = len_field(2, text("g"));
  for (const Buf& n : nodes) graph = cat({graph, len_field(1, n)});
  graph = cat({graph, len_field(5, text("weights-bytes-untouched"))});
  return cat({varint_field(1, 8), len_field(7, graph), len_field(8, cat({varint_field(2, 13)}))});
}

std::string patch_error(const Buf& bytes) {
  auto r = drop_zero_output_padding(bytes);
  return r ? std::string("(patched)") : r.error();
}

TEST(OnnxPatch, ReadVarint) {
  struct Case {
    Buf bytes;
    uint64_t start;
    std::string want;  // value, or the failure text
    uint64_t end;
  };
  const Case cases[] = {
      {{0x00}, 0, "0", 1},
      {{0xAC, 0x02}, 0, "300", 2},
      {{0x05, 0x96, 0x01}, 1, "150", 3},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 0, "18446744073709551615", 10},
      // Of the tenth byte only bit 63 reaches the value.
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, 0, "9223372036854775808", 10},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, 0, "varint too long", 0},
      {{0x80}, 0, "truncated varint", 0},
      {{0x01}, 1, "truncated varint", 0},
      {{}, 0, "truncated varint", 0},
  };
  for (const Case& c : cases) {
    uint64_t pos = c.start;
    auto v = read_varint(c.bytes, pos);
    if (v) {
      EXPECT_EQ(std::to_string(*v), c.want);
      EXPECT_EQ(pos, c.end);
    } else {
      EXPECT_EQ(v.error(), c.want);
    }
  }
}

TEST(OnnxPatch, ParseViewsEveryWireType) {
  Buf fixed64 = {0x09, 1, 2, 3, 4, 5, 6, 7, 8};  // field 1, wire 1
  Buf fixed32 = {0x15, 9, 8, 7, 6};              // field 2, wire 5
  Buf msg = cat({fixed64, fixed32, varint_field(3, 300), len_field(15, text("abc"))});
  auto fields = parse(msg);
  ASSERT_TRUE(fields) << fields.error();
  ASSERT_EQ(fields->size(), 4u);
  const auto& f = *fields;
  EXPECT_EQ(f[0].number, 1u);
  EXPECT_EQ(f[0].wire, 1);
  EXPECT_EQ(Buf(f[0].payload.begin(), f[0].payload.end()), Buf({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(f[1].wire, 5);
  EXPECT_EQ(f[1].payload.size(), 4u);
  EXPECT_EQ(Buf(f[2].payload.begin(), f[2].payload.end()), Buf({0xAC, 0x02}));
  EXPECT_EQ(f[3].number, 15u);
  EXPECT_EQ(Buf(f[3].payload.begin(), f[3].payload.end()), text("abc"));
  EXPECT_EQ(Buf(f[3].whole.begin(), f[3].whole.end()), cat({{0x7A, 0x03}, text("abc")}));
  // Views into the input, nothing copied.
  EXPECT_EQ(f[3].payload.data(), msg.data() + msg.size() - 3);

  EXPECT_TRUE(parse(Buf{})->empty());
  // A field of number 0 and any other number are just entries.
  EXPECT_EQ(parse(Buf{0x00, 0x00})->size(), 1u);
}

TEST(OnnxPatch, ParseFailures) {
  struct Case {
    Buf bytes;
    const char* want;
  };
  const Case cases[] = {
      {{0x0B}, "unsupported protobuf wire type 3"},
      {{0x0C}, "unsupported protobuf wire type 4"},
      {{0x0E}, "unsupported protobuf wire type 6"},
      {{0x0F}, "unsupported protobuf wire type 7"},
      {{0x08}, "truncated varint"},
      {{0x08, 0x80}, "truncated varint"},
      {{0x09, 1, 2, 3, 4, 5, 6, 7}, "truncated field"},
      {{0x0D, 1, 2, 3}, "truncated field"},
      {{0x0A, 0x05, 1, 2}, "truncated field"},
      {{0x0A}, "truncated varint"},
      // A length of 2^64 - 1 would wrap the position.
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "length overflow"},
      {{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81}, "varint too long"},
      // The first failure ends the parse even after good fields.
      {cat({varint_field(1, 1), {0x13}}), "unsupported protobuf wire type 3"},
  };
  for (const Case& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(OnnxPatch, WriteLenField) {
  Buf out = {0xEE};
  Buf payload(200, 0x5A);
  write_len_field(out, 7, payload);
  ASSERT_EQ(out.size(), 1u + 3u + 200u);
  EXPECT_EQ(out[1], 0x3A);
  EXPECT_EQ(out[2], 0xC8);
  EXPECT_EQ(out[3], 0x01);
  EXPECT_EQ(Buf(out.begin() + 4, out.end()), payload);
  Buf empty;
  write_len_field(empty, 1, Buf{});
  EXPECT_EQ(empty, Buf({0x0A, 0x00}));
}

TEST(OnnxPatch, ModelWithoutConvTransposeIsUnchanged) {
  Buf m = model({node("Conv", {ints_attr("output_padding", {0, 0}, true)}), node("Relu", {})});
  auto r = drop_zero_output_padding(m);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, m);
  // Not a model at all, but a valid message: copied as it is.
  Buf other = cat({varint_field(3, 1), len_field(2, text("x"))});
  EXPECT_EQ(*drop_zero_output_padding(other), other);
  EXPECT_TRUE(drop_zero_output_padding(Buf{})->empty());
}

TEST(OnnxPatch, ZeroOutputPaddingIsDropped) {
  Buf strides = ints_attr("strides", {2, 2}, true);
  Buf kernel = ints_attr("kernel_shape", {0, 0}, false);  // all zero, but not the padding
  for (bool packed : {true, false}) {
    Buf padding = ints_attr("output_padding", {0, 0}, packed);
    Buf before = model({node("Relu", {}), node("ConvTranspose", {strides, padding, kernel})});
    Buf after = model({node("Relu", {}), node("ConvTranspose", {strides, kernel})});
    auto r = drop_zero_output_padding(before);
    ASSERT_TRUE(r) << r.error();
    // Same bytes as the model built without it: the other attributes keep
    // their order and the node and graph lengths are the new ones.
    EXPECT_EQ(*r, after) << "packed " << packed;
    EXPECT_LT(r->size(), before.size());
  }
  // A node with a large payload gets a two-byte length after the patch.
  Buf big_attr = ints_attr("strides", std::vector<uint64_t>(120, 1), false);
  Buf before = model({node("ConvTranspose", {big_attr, ints_attr("output_padding", {0, 0}, true)})});
  EXPECT_EQ(*drop_zero_output_padding(before), model({node("ConvTranspose", {big_attr})}));
}

TEST(OnnxPatch, OtherPaddingsStay) {
  Buf zero = ints_attr("output_padding", {0, 0}, true);
  // A name field with nothing else counts as an empty padding and goes.
  Buf empty = len_field(1, text("output_padding"));
  // A later name overrides an earlier one.
  Buf renamed = cat({len_field(1, text("output_padding")), len_field(1, text("pads")), len_field(8, varint(0))});
  Buf renamed_back = cat({len_field(1, text("pads")), len_field(1, text("output_padding")), varint_field(8, 0)});
  struct Case {
    const char* what;
    Buf before, after;
  };
  const Case cases[] = {
      {"[0, 1] stays", model({node("ConvTranspose", {ints_attr("output_padding", {0, 1}, true)})}),
       model({node("ConvTranspose", {ints_attr("output_padding", {0, 1}, true)})})},
      {"[1, 0] unpacked stays", model({node("ConvTranspose", {ints_attr("output_padding", {1, 0}, false)})}),
       model({node("ConvTranspose", {ints_attr("output_padding", {1, 0}, false)})})},
      {"Conv is not touched", model({node("Conv", {zero})}), model({node("Conv", {zero})})},
      {"op type is case-sensitive", model({node("convtranspose", {zero})}), model({node("convtranspose", {zero})})},
      {"empty padding goes", model({node("ConvTranspose", {empty})}), model({node("ConvTranspose", {})})},
      {"renamed stays", model({node("ConvTranspose", {renamed})}), model({node("ConvTranspose", {renamed})})},
      {"renamed back goes", model({node("ConvTranspose", {renamed_back})}), model({node("ConvTranspose", {})})},
      {"every node is patched", model({node("ConvTranspose", {zero}), node("ConvTranspose", {zero, zero})}),
       model({node("ConvTranspose", {}), node("ConvTranspose", {})})},
  };
  for (const Case& c : cases) {
    auto r = drop_zero_output_padding(c.before);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.after) << c.what;
  }
}

TEST(OnnxPatch, BrokenModelsFailWithThePrimitivesText) {
  Buf good = model({node("ConvTranspose", {ints_attr("output_padding", {0, 0}, true)})});
  // Cut inside the graph's payload: the top-level field is short.
  EXPECT_EQ(patch_error(Buf(good.begin(), good.begin() + 10)), "truncated field");
  EXPECT_EQ(patch_error(cat({good, {0x08}})), "truncated varint");
  // A broken packed list inside a ConvTranspose attribute fails the whole patch.
  Buf bad_attr = cat({len_field(1, text("output_padding")), len_field(8, {0x80})});
  EXPECT_EQ(patch_error(model({node("ConvTranspose", {bad_attr})})), "truncated varint");
  // A group inside a graph.
  Buf graph = cat({len_field(2, text("g")), {0x1B}});
  EXPECT_EQ(patch_error(len_field(7, graph)), "unsupported protobuf wire type 3");
  // Inside a node that is not a ConvTranspose nothing is looked at.
  Buf odd_node = cat({len_field(4, text("Relu")), len_field(5, {0x1B})});
  EXPECT_TRUE(drop_zero_output_padding(model({odd_node})));
}

// The stand-in separation model: patched bytes load in python3-onnx, hold no
// all-zero "output_padding" and still pass the checker.
TEST(OnnxPatch, StandInModelPatchesCleanly) {
  testsupport::TempDir dir;
  std::string script = std::string(ZELVO_ANALYZER_TEST_DIR) + "/make_models.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " '" + dir.path() + "' separate").c_str()), 0);
  std::string path = dir.file("htdemucs/htdemucs_fwd.onnx");
  std::ifstream in(path, std::ios::binary);
  Buf bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  auto patched = drop_zero_output_padding(bytes);
  ASSERT_TRUE(patched) << patched.error();
  EXPECT_LT(patched->size(), bytes.size());
  {
    std::ofstream out(dir.file("htdemucs/patched.onnx"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(patched->data()), static_cast<std::streamsize>(patched->size()));
  }
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " '" + dir.file("htdemucs/patched.onnx") + "' check").c_str()),
            0);
}

}  // namespace onnx_patch_test
