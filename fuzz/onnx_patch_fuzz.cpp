// The protobuf walk and the output-padding patch over arbitrary bytes: no
// crash, and either a failure text or bytes that parse again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "analyzer/separate/onnx_patch.h"
#include "analyzer/tts/kokoro.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace analyzer::separate;
  onnx_patch::Bytes bytes(data, size);
  // The speech model's durations output: the bytes come back unchanged
  // without a name, or with one appended graph field that parses again.
  auto exposed = analyzer::tts::kokoro::expose_durations(std::vector<uint8_t>(data, data + size));
  if (!exposed) {
    if (exposed.error().empty()) std::abort();
  } else if (!exposed->durations) {
    if (exposed->model != std::vector<uint8_t>(data, data + size)) std::abort();
  } else if (exposed->durations->empty() || exposed->model.size() <= size || !onnx_patch::parse(exposed->model)) {
    std::abort();
  }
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
