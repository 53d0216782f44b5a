/*
 * Checks an MP3 export request and then refuses it, because this platform has no encoder.
 * write_mp3() validates bitrate and sample rate, creates the target folder, resamples both
 * channels if the rate needs changing, removes partial files next to the target and returns an
 * error. The bitrate and rate rules are also available on their own.
 */
#include "dsp/mp3.h"


#include <unistd.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "dsp/blocks/sinc.h"
#include "base/files.h"
#include "base/numbers.h"

namespace dsp::mp3 {

namespace {

// Exact comparison is fine because these whole numbers are exact in a double; a NaN or 192.5 is
// refused.
bool valid_kbps(double v) { return v == 128.0 || v == 192.0 || v == 256.0 || v == 320.0; }

Error bitrate_error(const std::string& shown) {
  return Error{fmt::format("MP3 bitrate {} kbps is not supported: use 128, 192, 256 or 320", shown)};
}

}  // namespace

void to_json(nlohmann::json& j, const Mp3Report& r) {
  j = nlohmann::json::object();
  j["sampleRate"] = r.sample_rate;
  j["kbps"] = r.kbps;
  j["samples"] = r.samples;
  // Fields without a value are left out of the object, not written as null.
  if (r.encoder_delay) j["encoderDelay"] = *r.encoder_delay;
  if (r.end_padding) j["endPadding"] = *r.end_padding;
  if (r.itun_smpb) j["itunSmpb"] = *r.itun_smpb;
}

Result<std::uint32_t> parse_kbps(std::optional<double> kbps) {
  // No bitrate given means 320.
  if (!kbps) return 320u;
  if (valid_kbps(*kbps)) return static_cast<std::uint32_t>(*kbps);
  return bitrate_error(number_text(*kbps));
}

std::uint32_t encoder_rate(std::uint32_t sample_rate) {
  if (sample_rate == 32000 || sample_rate == 44100 || sample_rate == 48000) return sample_rate;
  // Multiples of 11025 go to 44100, so 22050 and 88200 do; other rates, such as 96000, go to
  // 48000.
  return sample_rate % 11025 == 0 ? 44100 : 48000;
}

Result<Mp3Report> write_mp3(const std::filesystem::path& path, std::span<const float> left,
                            std::span<const float> right, std::uint32_t sample_rate, std::uint32_t kbps,
                            const std::atomic<bool>* cancel) {
  (void)cancel;  // no encoding loop runs on this platform
  if (!valid_kbps(static_cast<double>(kbps))) return bitrate_error(std::to_string(kbps));
  if (sample_rate == 0) return Error{"Cannot encode MP3: the audio has no sample rate"};
  if (auto st = files::create_parent(path); !st) return Error{st.error()};

  const std::uint32_t rate = encoder_rate(sample_rate);
  // Channels of unequal length are cut to the shorter one.
  const std::size_t n = std::min(left.size(), right.size());
  left = left.first(n);
  right = right.first(n);
  std::vector<float> l, r;
  if (rate != sample_rate) {
    std::exception_ptr failed;
    // Left on a second thread, right here. A thread that cannot start
    // throws: an internal failure for the caller's boundary.
    std::thread worker([&] {
      try {
        l = blocks::sinc::resample(left, sample_rate, rate);
      } catch (...) {
        // An exception leaving a thread's function would end the program, so it is kept and
        // rethrown after the join.
        failed = std::current_exception();
      }
    });
    try {
      r = blocks::sinc::resample(right, sample_rate, rate);
    } catch (...) {
      // Destroying a thread that is still joinable also ends the program, so the join comes before
      // the rethrow.
      worker.join();
      throw;
    }
    worker.join();
    if (failed) std::rethrow_exception(failed);
  }

  // No encoder here: clear what an earlier export may have left, then refuse.
  ::unlink(files::with_extension(path, "mp3.enc.part").c_str());
  ::unlink(files::with_extension(path, "mp3.part").c_str());
  return Error{"MP3 export needs Windows' MP3 encoder (Media Foundation), which only Windows has"};
}

}  // namespace dsp::mp3
