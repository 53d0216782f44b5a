#pragma once
// Sample references and the engine's media cache of decoded files and
// waveform overviews.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/result.h"
#include "engine/media/media_keys.h"
#include "engine/media/variants.h"

namespace dsp {
struct SampleData;
}
namespace dsp::instruments::multisampler::set {
struct MultiSampleSet;
}

namespace engine::samples {

// Waveform overview: per bucket the minimum and then the maximum of the
// channel average, each within -1..1.
struct Peaks {
  std::vector<float> data;
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
};

// What the header of an audio file says.
struct FileInfo {
  std::string path;  // the reference text as given
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t channels = 0;
  double duration_sec = 0.0;
  std::optional<std::uint64_t> declared_frames;  // the header's length, where it gives one
};

class SampleCache {
 public:
  using Loaded = dsp::Result<std::shared_ptr<const dsp::SampleData>>;
  using MultiLoaded = dsp::Result<std::shared_ptr<const dsp::instruments::multisampler::set::MultiSampleSet>>;
  // Where the cache's warnings go (a file cut to the frame limit).
  using Log = std::function<void(std::string_view level, std::string_view message)>;

  static std::shared_ptr<SampleCache> create(Log log = {});
  SampleCache();

  // The cached decode of the file, else a fresh decode that is not stored.
  Loaded get_or_decode(const std::filesystem::path& path);
  // The overview of the file, cached by (path, buckets) and modification time.
  dsp::Result<std::shared_ptr<const Peaks>> peaks(const std::filesystem::path& path, std::size_t buckets);
  // A ready sample or a remembered failure of the file as it is now on disk;
  // none when it was never loaded or has changed since.
  std::optional<Loaded> lookup(const std::filesystem::path& path) const;
  std::optional<MultiLoaded> lookup_multi(const std::filesystem::path& path) const;
  // What lookup knows, else loads the file now and remembers the outcome,
  // failures included.
  Loaded load(const std::filesystem::path& path);
  MultiLoaded load_multi(const std::filesystem::path& path);
  // Warms the cache for one file: a multisample set for an SFZ file, else
  // the decoded sample.
  void preload(const std::filesystem::path& path);
  // Drops failures and the values only the cache still holds, of files not
  // in `keep`; then trims the variants to their budget.
  void prune(const std::set<std::string>& keep);

  variants::VariantCache& variants() { return variants_; }

  // Says once per file, as it is on disk, that it holds fewer frames than
  // its header gives (`declared`; none when the header leaves the length
  // open): an interrupted download or recording.
  void tell_if_short(const std::filesystem::path& path, std::optional<std::uint64_t> declared, std::uint64_t frames,
                     double sample_rate);

 private:
  template <class V>
  struct Entry {
    std::optional<FileTime> mtime;
    V value;
  };
  // A set with the times of the sample files it read (none: missing).
  struct SetEntry {
    std::optional<FileTime> mtime;
    std::vector<std::pair<std::string, std::optional<FileTime>>> files;
    MultiLoaded value;
  };
  struct PeaksEntry {
    std::optional<FileTime> mtime;
    std::shared_ptr<const Peaks> peaks;
  };
  // Says once per file, as it is on disk, that a decode kept only the
  // first dsp::decode::kMaxFrames frames of it.
  void tell_if_cut(const std::filesystem::path& path, const dsp::SampleData& data);
  // `tell_if_cut` and `tell_if_short` for a file just decoded.
  void tell_if_incomplete(const std::filesystem::path& path, const dsp::SampleData& data);
  // True the first time for this file as it is on disk, in `told`.
  bool first_telling(std::unordered_map<std::string, std::optional<FileTime>>& told, const std::filesystem::path& path);

  Log log_;
  std::mutex cut_mu_;
  std::unordered_map<std::string, std::optional<FileTime>> told_cut_;
  std::unordered_map<std::string, std::optional<FileTime>> told_short_;
  variants::VariantCache variants_;
  mutable std::mutex samples_mu_;
  std::unordered_map<std::string, Entry<Loaded>> samples_;
  std::mutex peaks_mu_;
  std::map<std::pair<std::string, std::size_t>, PeaksEntry> peaks_;
  mutable std::mutex sets_mu_;
  std::unordered_map<std::string, SetEntry> sets_;
};

Peaks compute_peaks(const dsp::SampleData& s, std::size_t buckets);
// The same overview read straight from the decoder, keeping nothing of the
// file; none unless the container states the length and the stream holds
// exactly that (a decode of the whole file then decides).
std::optional<Peaks> stream_peaks(const std::filesystem::path& path, std::size_t buckets);

// Length, rate and channels from the header, decoding only when the header
// does not give the length.
dsp::Result<FileInfo> probe_info(const std::filesystem::path& path, std::string_view reference);

// The file path of a sample reference: "factory:<path>" under the factory
// folder, "pack:<id>/<path>" under the installed pack, an absolute path as it
// is, any other path joined to the base folder when one is given.
dsp::Result<std::filesystem::path> resolve_path(std::string_view reference, const std::filesystem::path& factory,
                                                const std::optional<std::filesystem::path>& packs,
                                                const std::optional<std::filesystem::path>& base);

// The sentence naming the pack that a path inside the packs folder belongs
// to, when that pack is not installed.
std::optional<std::string> missing_pack_hint(const std::filesystem::path& path,
                                             const std::optional<std::filesystem::path>& packs);

// (pack id, file path) of a valid pack reference; checks grammar only.
std::optional<std::pair<std::string_view, std::string_view>> parse_pack_path(std::string_view reference);

}  // namespace engine::samples
