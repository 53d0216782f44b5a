#pragma once
// The four stem files of one separate job: written under "<stem>.wav.partial"
// as the audio becomes final, moved into place together at the end, and
// removed again when the job does not finish.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "analyzer/result.h"
#include "base/files.h"
#include "analyzer/wav.h"

namespace analyzer::separate::writer {

inline constexpr std::array<const char*, 4> kStemNames = {"drums", "bass", "other", "vocals"};

// Where the stem numbered `stem` of kStemNames goes in `folder`.
std::string stem_path(const std::string& folder, std::size_t stem);

struct StemInfo {
  std::string name;
  std::string path;
  float peak_db = -120.0f;
  float rms_db = -120.0f;
};

class StemFiles {
 public:
  static Result<StemFiles> create(const std::string& folder, uint32_t sample_rate, uint64_t expected_frames);
  StemFiles(StemFiles&&) noexcept;
  StemFiles& operator=(StemFiles&&) = delete;
  // Unless finished: closes and deletes every partial file, and every final
  // file this job moved into place.
  ~StemFiles();

  // Writes min(left.size(), frames still missing) frames; `right` must be at
  // least that long.
  Result<Ok> write(std::size_t stem, std::span<const float> left, std::span<const float> right);
  // Pads, completes and moves the four files into place; a file of an
  // earlier run is replaced only once all four have moved.
  Result<std::array<StemInfo, 4>> finish();

 private:
  struct Stem {
    std::string name;
    std::string partial;
    std::string final_path;
    std::optional<wav::Writer> writer;
    uint64_t frames = 0;
    double sum_squares = 0;
    float peak = 0;
    bool moved = false;
  };
  StemFiles() = default;
  void discard();

  uint64_t expected_ = 0;
  bool finished_ = false;
  bool live_ = true;  // false once moved from
  std::array<Stem, 4> stems_;
  dsp::files::MadeFolders made_;  // taken away again unless finished
};

// The rename that moves a finished file into place; tests replace it.
using RenameFn = int (*)(const char* from, const char* to);
void set_move_into_place(RenameFn fn);

}  // namespace analyzer::separate::writer
