// The protobuf walk and the output-padding patch over arbitrary bytes: no
// crash, and either a failure text or bytes that parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analyzer/separate/onnx_patch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace analyzer::separate;
  onnx_patch::Bytes bytes(data, size);
  auto fields = onnx_patch::parse(bytes);
  auto patched = drop_zero_output_padding(bytes);
  if (!patched) {
    if (patched.error().empty()) std::abort();
    return 0;
  }
  if (!fields) std::abort();  // the patch parses the top level first
  if (patched->size() > size) std::abort();
  if (!onnx_patch::parse(*patched)) std::abort();
  // Patching again changes nothing.
  auto again = drop_zero_output_padding(*patched);
  if (!again || *again != *patched) std::abort();
  return 0;
}
