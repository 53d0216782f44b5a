#pragma once
// Front end of MP3 export: validates the request and prepares stereo audio
// at an encoder rate. This platform has no MP3 encoder, so every export
// ends with a fixed refusal after the checks.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace dsp::mp3 {

// What an encoder reports about the file it wrote.
struct Mp3Report {
  std::uint32_t sample_rate = 0;
  std::uint32_t kbps = 0;
  std::uint64_t samples = 0;
  std::optional<std::uint32_t> encoder_delay;
  std::optional<std::uint32_t> end_padding;
  std::optional<std::string> itun_smpb;
};
// {"sampleRate","kbps","samples"} and, when known, "encoderDelay",
// "endPadding", "itunSmpb".
void to_json(nlohmann::json& j, const Mp3Report& r);

// The request's "mp3Kbps": none gives 320; 128, 192, 256 or 320 are taken;
// anything else fails with "MP3 bitrate {} kbps is not supported: use 128,
// 192, 256 or 320".
Result<std::uint32_t> parse_kbps(std::optional<double> kbps);

// The rate the encoder runs at: 32000, 44100 or 48000 as they are;
// otherwise 44100 for multiples of 11025, else 48000.
std::uint32_t encoder_rate(std::uint32_t sample_rate);

// Checks the bitrate and rate, creates the folder, resamples both channels
// (up to the shorter length) to the encoder rate and hands them to the
// platform encoder, which does not exist here: always fails, with
// "MP3 export needs Windows' MP3 encoder (Media Foundation), which only
// Windows has" once the checks pass.
Result<Mp3Report> write_mp3(const std::filesystem::path& path, std::span<const float> left,
                            std::span<const float> right, std::uint32_t sample_rate, std::uint32_t kbps,
                            const std::atomic<bool>* cancel = nullptr);

}  // namespace dsp::mp3
