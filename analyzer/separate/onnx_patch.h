#pragma once
// Edits ONNX model bytes without a protobuf library: the wire format is
// walked field by field, untouched fields are copied byte for byte, and
// only the messages on the path to a change are encoded again.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analyzer/result.h"

namespace analyzer::separate::onnx_patch {

using Bytes = std::span<const uint8_t>;

// One field of a message, as views into the message's bytes.
struct Field {
  Bytes whole;    // key through the last payload byte
  Bytes payload;  // a varint's own bytes, the fixed bytes, or the bytes after a length prefix
  uint32_t number = 0;
  uint8_t wire = 0;
};

// One base-128 varint at `pos`; `pos` moves past it.
Result<uint64_t> read_varint(Bytes bytes, uint64_t& pos);

// The fields of one message in file order; empty input gives none.
Result<std::vector<Field>> parse(Bytes bytes);

// Appends a length-delimited field; `number` must be 1..15 (one key byte).
void write_len_field(std::vector<uint8_t>& out, uint32_t number, Bytes bytes);

}  // namespace analyzer::separate::onnx_patch

namespace analyzer::separate {

// The model with every ConvTranspose "output_padding" whose values are all
// zero removed; byte for byte the input when nothing matched.
Result<std::vector<uint8_t>> drop_zero_output_padding(onnx_patch::Bytes model);

}  // namespace analyzer::separate
