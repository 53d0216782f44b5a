/*
 * Turns sample references into file paths, and keeps decoded samples, multisample sets and
 * waveform overviews in memory under a normalised path together with the file's modification time.
 * A load asks the matching lookup first; on a miss it notes the file's time, decodes, and stores
 * the outcome. Overviews are made from a decode already held, else by streaming the file, else
 * from a full decode that is not kept. Samples, sets and overviews have a mutex each and the two
 * warning maps share another; files are read and decoded outside these locks. Reference parsing
 * and header probing use free functions that touch no cache.
 */
#include "engine/media/samples.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include <sys/stat.h>

#include <unordered_set>

#include "base/files.h"
#include "dsp/decode.h"
#include "dsp/instruments/multisampler/load.h"
#include "dsp/instruments/multisampler/set.h"
#include "dsp/sample_data.h"

namespace engine::samples {

namespace fs = std::filesystem;

std::optional<FileTime> file_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Nanoseconds stay below 1,000,000,000 and so fit in 32 bits.
  return FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

std::string path_key(const fs::path& path) {
  fs::path out;
  // Iterating "a/b/" yields "a", "b" and an empty last part, which is why empty parts are dropped.
  // A leading "/" is a part of its own and survives, so an absolute path stays absolute.
  for (const auto& part : path) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    out /= part;
  }
  return out.native();
}

namespace {

// Walks the components of a path text: a leading root, then every piece
// between separators that is neither empty nor ".".
class PathPieces {
 public:
  // Only the first separator is taken as the root; further leading ones give empty pieces that
  // next() skips.
  explicit PathPieces(std::string_view text) : text_(text) {
    if (!text_.empty() && text_.front() == '/') {
      root_ = true;
      pos_ = 1;
    }
  }
  bool rooted() const { return root_; }
  // In "a//b" the pieces are "a", an empty one that is skipped, and "b". After the last piece pos_
  // is one past the text's size, which ends the loop on this and all later calls.
  std::optional<std::string_view> next() {
    while (pos_ <= text_.size()) {
      std::size_t end = text_.find('/', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view piece = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
      if (!piece.empty() && piece != ".") return piece;
    }
    return std::nullopt;
  }

 private:
  // A view of the path's own text, as are the pieces handed out: the path must outlive both.
  std::string_view text_;
  std::size_t pos_ = 0;
  bool root_ = false;
};

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  if (a.native() == b.native()) return true;
  PathPieces x(a.native()), y(b.native());
  // next() does not report the root, so without this test "/a" and "a" would compare equal.
  if (x.rooted() != y.rooted()) return false;
  for (;;) {
    // An ended walk gives an empty optional, which differs from any piece, so "a" and "a/b" part
    // at the second step. Equality is reached when both end together.
    auto p = x.next(), q = y.next();
    if (p != q) return false;
    if (!p) return true;
  }
}

// Hashes the pieces and not the raw text, so paths that same_path calls equal get equal hashes.
// The root picks the starting value, and the '/' mixed in after each piece keeps "ab/c" apart from
// "a/bc".
std::size_t path_hash(const fs::path& path) {
  PathPieces pieces(path.native());
  std::uint64_t h = pieces.rooted() ? 0x9ae16a3b2f90404fULL : 0xcbf29ce484222325ULL;
  while (auto piece = pieces.next()) {
    for (unsigned char c : *piece) h = (h ^ c) * 0x100000001b3ULL;
    h = (h ^ '/') * 0x100000001b3ULL;
  }
  return static_cast<std::size_t>(h);
}

std::shared_ptr<SampleCache> SampleCache::create(Log log) {
  auto cache = std::make_shared<SampleCache>();
  // Set before the cache is handed to anyone, since the warnings later read it without a lock. An
  // empty log turns them off.
  cache->log_ = std::move(log);
  return cache;
}

SampleCache::SampleCache() : variants_(std::size_t{1} << 30) {}

namespace {

// The length a file's header gives, where it gives one.
std::optional<std::uint64_t> header_length(const fs::path& path) {
  auto opened = dsp::decode::open_format(path);
  // A file that cannot be opened counts as one that states no length, so no shortness warning
  // follows from it.
  if (!opened) return std::nullopt;
  return dsp::decode::declared_frames(path, opened->track());
}

std::uint64_t frames_of(const dsp::SampleData& data) { return data.channels.empty() ? 0 : data.channels.front().size(); }

}  // namespace

// A new path is inserted and told. A known path is told again only when its time differs, and the
// new time is then stored: told at t1, silent at t1, told again at t2. Since asking also records
// the telling, callers ask last, once a warning is really due.
bool SampleCache::first_telling(std::unordered_map<std::string, std::optional<FileTime>>& told, const fs::path& path) {
  const auto mtime = file_time(path);
  std::lock_guard lk(cut_mu_);
  auto [it, fresh] = told.try_emplace(path_key(path), mtime);
  if (!fresh && it->second == mtime) return false;
  it->second = mtime;
  return true;
}

void SampleCache::tell_if_incomplete(const fs::path& path, const dsp::SampleData& data) {
  // Returning here also spares opening the file again for its header when nobody listens.
  if (!log_) return;
  tell_if_cut(path, data);
  tell_if_short(path, header_length(path), frames_of(data), data.sample_rate);
}

void SampleCache::tell_if_cut(const fs::path& path, const dsp::SampleData& data) {
  const std::size_t frames = frames_of(data);
  if (!log_ || frames < dsp::decode::kMaxFrames) return;
  // A file of exactly the limit is whole; one that does not give its length
  // is taken to be longer.
  if (auto opened = dsp::decode::open_format(path)) {
    if (const auto& declared = opened->track().frames; declared && *declared <= static_cast<std::int64_t>(frames))
      return;
  }
  if (!first_telling(told_cut_, path)) return;
  // Rounded down to a tenth so the message does not promise more than was kept: 12.38 s is shown
  // as 12.3.
  const double kept_sec = std::floor(static_cast<double>(frames) / data.sample_rate * 10.0) / 10.0;
  log_("warn", fmt::format("{} is longer than the {} frames the engine reads from one file: only its first {} s are used",
                           dsp::decode::display(path), frames, kept_sec));
}

void SampleCache::tell_if_short(const fs::path& path, std::optional<std::uint64_t> declared, std::uint64_t frames,
                                double sample_rate) {
  // The stated length is capped at the frame limit, so a file that was only cut at the limit is
  // not also called short. The negated comparison turns away a NaN rate as well as zero and
  // negative ones.
  if (!log_ || !declared || !(sample_rate > 0) || frames >= std::min<std::uint64_t>(*declared, dsp::decode::kMaxFrames))
    return;
  if (!first_telling(told_short_, path)) return;
  auto seconds = [&](std::uint64_t n) { return fmt::format("{:.2f}", static_cast<double>(n) / sample_rate); };
  log_("warn", fmt::format("{} is cut short: its header gives {} frames ({} s) but only {} frames ({} s) could be read",
                           dsp::decode::display(path), *declared, seconds(*declared), frames, seconds(frames)));
}

SampleCache::Loaded SampleCache::get_or_decode(const fs::path& path) {
  // Only a remembered success is used; after a remembered failure the file is decoded again.
  if (auto known = lookup(path); known && *known) return *known;
  auto d = dsp::decode::decode_file(path);
  if (!d) return dsp::Error{d.error()};
  tell_if_incomplete(path, *d);
  return std::shared_ptr<const dsp::SampleData>(std::make_shared<dsp::SampleData>(std::move(*d)));
}

namespace {

// Multisample sets keep 16-bit sample data within this many bytes.
constexpr std::uint64_t kSetBudget = 629145600;

// Finds an entry by normalised path and returns a copy of its value, made while the lock is held.
// The times are compared as optionals, so two unreadable times are equal: a failure remembered for
// a missing file stands until the file appears.
template <class Map>
auto cache_find(std::mutex& mu, const Map& map, const fs::path& path)
    -> std::optional<decltype(map.begin()->second.value)> {
  auto now = file_time(path);
  std::lock_guard lk(mu);
  auto it = map.find(path_key(path));
  if (it == map.end() || it->second.mtime != now) return std::nullopt;
  return it->second.value;
}

}  // namespace

std::optional<SampleCache::Loaded> SampleCache::lookup(const fs::path& path) const {
  return cache_find(samples_mu_, samples_, path);
}

std::optional<SampleCache::MultiLoaded> SampleCache::lookup_multi(const fs::path& path) const {
  // The set stands while its SFZ file and every sample file it read (or
  // found missing) are as they were: a sample copied in or re-recorded
  // loads anew.
  const auto now = file_time(path);
  // The entry is copied out so that checking the times of its sample files, possibly many, does
  // not hold up other users of the map.
  std::optional<SetEntry> known;
  {
    std::lock_guard lk(sets_mu_);
    auto it = sets_.find(path_key(path));
    if (it == sets_.end() || it->second.mtime != now) return std::nullopt;
    known.emplace(it->second);
  }
  // One changed, removed or newly present file makes the set a miss. A stored failure has no files
  // listed, so for it the SFZ file's own time decides alone.
  for (const auto& [file, time] : known->files)
    if (file_time(file) != time) return std::nullopt;
  return known->value;
}

SampleCache::Loaded SampleCache::load(const fs::path& path) {
  if (auto known = lookup(path)) return *known;
  // Read before decoding on purpose. If the file is rewritten meanwhile, the stored time is the
  // older one and the next lookup misses; read afterwards, it would tie old audio to the new time.
  auto mtime = file_time(path);
  auto d = dsp::decode::decode_file(path);
  if (d) tell_if_incomplete(path, *d);
  Loaded out = d ? Loaded(std::shared_ptr<const dsp::SampleData>(std::make_shared<dsp::SampleData>(std::move(*d))))
                 : Loaded(dsp::Error{d.error()});
  // The lock covers just the insertion. Two threads that miss together both decode, and the later
  // result replaces the earlier one.
  std::lock_guard lk(samples_mu_);
  samples_.insert_or_assign(path_key(path), Entry<Loaded>{mtime, out});
  return out;
}

SampleCache::MultiLoaded SampleCache::load_multi(const fs::path& path) {
  namespace ms = dsp::instruments::multisampler;
  if (auto known = lookup_multi(path)) return *known;
  auto mtime = file_time(path);
  // The budget of 629,145,600 bytes is 600 MiB.
  auto set = ms::load::load_set(path, ms::load::LoadLimits{kSetBudget, 0});
  MultiLoaded out = set ? MultiLoaded(std::shared_ptr<const ms::set::MultiSampleSet>(
                              std::make_shared<ms::set::MultiSampleSet>(std::move(*set))))
                        : MultiLoaded(dsp::Error{set.error()});
  // Starts with no files; the loop below fills them from a loaded set, because only the set knows
  // which files it refers to.
  SetEntry entry{mtime, {}, out};
  if (out)
    for (const auto& file : (*out)->files) entry.files.emplace_back(file, file_time(file));
  std::lock_guard lk(sets_mu_);
  sets_.insert_or_assign(path_key(path), std::move(entry));
  return out;
}

// The result is dropped here, but a failure is remembered like a success and comes back from the
// next lookup.
void SampleCache::preload(const fs::path& path) {
  if (dsp::instruments::multisampler::load::is_sfz(path))
    load_multi(path);
  else
    load(path);
}

void SampleCache::prune(const std::set<std::string>& keep) {
  std::unordered_set<std::string> normal;
  // Brought to the form of the map keys, so "a//b" in `keep` protects the entry "a/b".
  for (const auto& k : keep) normal.insert(path_key(k));
  // A use count of 1 means the map is the sole holder and the value goes; from 2 upwards somebody
  // still uses it, and keeping it lets later loads share that copy. The maps' mutexes are held
  // while this runs, so no lookup can take a new copy in between. Overviews are not pruned here.
  auto drop = [&](const auto& e) {
    if (normal.contains(e.first)) return false;
    const auto& v = e.second.value;
    return !v || v->use_count() < 2;
  };
  {
    std::lock_guard lk(samples_mu_);
    std::erase_if(samples_, drop);
  }
  {
    std::lock_guard lk(sets_mu_);
    std::erase_if(sets_, drop);
  }
  variants_.trim();
}

namespace {

// One value of a bucket: the first sets both ends; a NaN never replaces a
// number.
void peak_take(float v, float& lo, float& hi, bool& first) {
  if (first) {
    lo = hi = v;
    first = false;
    return;
  }
  // The NaN tests let a number replace a NaN that came first: NaN, 0.2, -0.1 ends with lo -0.1 and
  // hi 0.2. A bucket of nothing but NaN stays NaN.
  if (v < lo || std::isnan(lo)) lo = std::isnan(v) ? lo : v;
  if (v > hi || std::isnan(hi)) hi = std::isnan(v) ? hi : v;
}

float peak_clamp(float v) { return std::isnan(v) ? v : std::clamp(v, -1.0f, 1.0f); }

}  // namespace

Peaks compute_peaks(const dsp::SampleData& s, std::size_t buckets) {
  // Zero buckets become one, which also keeps the divisions by n below valid; the upper bound
  // limits the result to two million floats.
  const std::size_t n = std::clamp<std::size_t>(buckets, 1, 1'000'000);
  const std::size_t frames = s.channels.empty() ? 0 : s.channels.front().size();
  const std::size_t c = std::max<std::size_t>(s.channels.size(), 1);
  Peaks p;
  p.data.reserve(2 * n);
  for (std::size_t j = 0; j < n; ++j) {
    // The product is taken in 128 bits so it cannot overflow. With 10 frames in 4 buckets the
    // ranges are 0-2, 2-5, 5-7 and 7-10, without gaps.
    auto start = static_cast<std::size_t>(static_cast<unsigned __int128>(frames) * j / n);
    auto end = static_cast<std::size_t>(static_cast<unsigned __int128>(frames) * (j + 1) / n);
    // With more buckets than frames each bucket is widened to one frame, so neighbours share: 2
    // frames in 4 buckets read frames 0, 0, 1, 1. With no frames the range stays empty and the
    // bucket is 0, 0.
    end = std::min(frames, std::max(end, start + 1));
    float lo = 0.0f, hi = 0.0f;
    bool first = true;
    for (std::size_t f = start; f < end; ++f) {
      float sum = 0.0f;
      // A channel shorter than the first counts as silence past its end, yet still counts in the
      // average.
      for (const auto& ch : s.channels) sum += f < ch.size() ? ch[f] : 0.0f;
      float v = sum / static_cast<float>(c);
      peak_take(v, lo, hi, first);
    }
    p.data.push_back(peak_clamp(lo));
    p.data.push_back(peak_clamp(hi));
  }
  p.frames = frames;
  // A rate that is zero, negative or NaN becomes 0 and is not converted to an unsigned integer.
  p.sample_rate = s.sample_rate > 0 ? static_cast<std::uint32_t>(s.sample_rate) : 0;
  p.channels = static_cast<std::uint32_t>(s.channels.size());
  return p;
}

// Computes the buckets in one pass with a single chunk in memory. The bucket limits depend on the
// total length, so it must be known beforehand; whenever the stream does not bear it out, the
// partial result is thrown away.
std::optional<Peaks> stream_peaks(const fs::path& path, std::size_t buckets) {
  if (dsp::decode::is_mf_extension(path)) return std::nullopt;
  auto opened = dsp::decode::open_format(path);
  if (!opened) return std::nullopt;
  dsp::decode::FormatReader& reader = *opened;
  const auto& track = reader.track();
  if (track.channels <= 0 || track.sample_rate <= 0 || !track.codec_supported || !track.frames || *track.frames <= 0)
    return std::nullopt;
  const auto frames = static_cast<std::size_t>(*track.frames);
  const std::size_t n = std::clamp<std::size_t>(buckets, 1, 1'000'000);
  if (frames > dsp::decode::kMaxFrames || n > frames) return std::nullopt;  // cut, or buckets that share frames
  const auto in_ch = static_cast<std::size_t>(track.channels);
  // At most the first two channels enter the average, and this is also the channel count reported.
  const std::size_t kept = std::min<std::size_t>(in_ch, 2);
  Peaks p;
  p.data.reserve(2 * n);
  // The same end formula as in compute_peaks. A bucket starts where the previous one ended, so
  // only the end is tracked; with n no larger than the frame count, each bucket holds at least one
  // frame.
  auto bucket_end = [&](std::size_t j) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(frames) * (j + 1) / n);
  };
  std::size_t j = 0, end = bucket_end(0), at = 0;
  float lo = 0.0f, hi = 0.0f;
  bool first = true;
  constexpr std::size_t kChunk = 16384;
  std::vector<float> buf(kChunk * in_ch);
  for (;;) {
    const std::size_t got = reader.read(buf.data(), kChunk);
    if (got == 0) break;
    // Tested before the chunk is used: while `at` stays below the stated length it cannot reach
    // the last bucket's end, so j stays below n.
    if (at + got > frames) return std::nullopt;  // more than the container said
    for (std::size_t i = 0; i < got; ++i, ++at) {
      float sum = 0.0f;
      for (std::size_t c = 0; c < kept; ++c) sum += buf[i * in_ch + c];
      const float v = sum / static_cast<float>(kept);
      // A bucket is closed when the first frame of the next one arrives. With 10 frames in 4
      // buckets that happens at frames 2, 5 and 7; the last bucket has no successor and is written
      // after the loop.
      if (at == end) {
        p.data.push_back(peak_clamp(lo));
        p.data.push_back(peak_clamp(hi));
        end = bucket_end(++j);
        first = true;
      }
      peak_take(v, lo, hi, first);
    }
  }
  if (at != frames || !reader.error().empty()) return std::nullopt;  // the whole decode decides
  p.data.push_back(peak_clamp(lo));
  p.data.push_back(peak_clamp(hi));
  p.frames = frames;
  p.sample_rate = static_cast<std::uint32_t>(static_cast<float>(track.sample_rate));
  p.channels = static_cast<std::uint32_t>(kept);
  return p;
}

dsp::Result<std::shared_ptr<const Peaks>> SampleCache::peaks(const fs::path& path, std::size_t buckets) {
  // Read before any decoding, as in load, so a file changed meanwhile is computed again next time.
  auto mtime = file_time(path);
  auto key = std::make_pair(path_key(path), buckets);
  {
    std::lock_guard lk(peaks_mu_);
    if (auto it = peaks_.find(key); it != peaks_.end() && it->second.mtime == mtime) return it->second.peaks;
  }
  std::shared_ptr<const Peaks> p;
  // The cheapest source comes first. A remembered failure does not end the search here; streaming
  // and a fresh decode are still tried.
  if (auto held = lookup(path); held && *held) {
    p = std::make_shared<const Peaks>(compute_peaks(***held, buckets));
  } else if (auto streamed = stream_peaks(path, buckets)) {
    // Streaming bypasses the warnings of a normal decode, so shortness is checked here. The cut
    // warning is not needed, as stream_peaks refuses files over the frame limit.
    if (log_) tell_if_short(path, header_length(path), streamed->frames, streamed->sample_rate);
    p = std::make_shared<const Peaks>(std::move(*streamed));
  } else {
    auto decoded = get_or_decode(path);
    // Returns before the store below, so failures are not remembered among the overviews.
    if (!decoded) return dsp::Error{decoded.error()};
    p = std::make_shared<const Peaks>(compute_peaks(**decoded, buckets));
  }
  std::lock_guard lk(peaks_mu_);
  // Dropping everything keeps the map at 513 entries or fewer without tracking their age.
  // Overviews that callers still hold live on through their shared pointers.
  if (peaks_.size() > 512) peaks_.clear();
  peaks_[key] = PeaksEntry{mtime, p};
  return std::shared_ptr<const Peaks>(p);
}

namespace {

// The analyzer refuses the same rates with the same sentence.
std::optional<std::string> rate_fault(const fs::path& path, double rate) {
  // A NaN rate fails both comparisons and is refused too.
  if (rate >= dsp::decode::kMinRate && rate <= dsp::decode::kMaxRate) return std::nullopt;
  return dsp::decode::unsupported_rate(dsp::decode::display(path), rate);
}

}  // namespace

// Answers from the header when it gives channels, rate and length; otherwise, or when the file
// cannot be opened this way, decodes the whole file and measures it. The cache is neither asked
// nor filled.
dsp::Result<FileInfo> probe_info(const fs::path& path, std::string_view reference) {
  if (auto r = dsp::decode::open_format(path)) {
    const auto& t = r->track();
    if (t.channels <= 0 && t.sample_rate <= 0 && !t.frames)
      return dsp::Error{fmt::format("No audio track in {}", dsp::decode::display(path))};
    // A rate of zero or less means the header does not settle it, so the check is left to the
    // decode below.
    if (t.sample_rate > 0) {
      if (auto fault = rate_fault(path, t.sample_rate)) return dsp::Error{*fault};
    }
    if (t.channels > 0 && t.sample_rate > 0 && t.frames && *t.frames >= 0) {
      FileInfo i;
      i.path = std::string(reference);
      i.frames = static_cast<std::uint64_t>(*t.frames);
      i.sample_rate = static_cast<std::uint32_t>(t.sample_rate);
      i.channels = static_cast<std::uint32_t>(t.channels);
      i.duration_sec = static_cast<double>(i.frames) / static_cast<double>(i.sample_rate);
      i.declared_frames = dsp::decode::declared_frames(path, t);
      return i;
    }
  }
  auto d = dsp::decode::decode_file(path);
  if (!d) return dsp::Error{d.error()};
  if (auto fault = rate_fault(path, d->sample_rate)) return dsp::Error{*fault};
  FileInfo i;
  i.path = std::string(reference);
  i.frames = d->channels.empty() ? 0 : d->channels.front().size();
  i.duration_sec = static_cast<double>(i.frames) / static_cast<double>(d->sample_rate);
  i.sample_rate = d->sample_rate > 0 ? static_cast<std::uint32_t>(d->sample_rate) : 0;
  i.channels = static_cast<std::uint32_t>(d->channels.size());
  // The length here was counted from the decoded audio, so the header's own figure is given beside
  // it and may differ.
  i.declared_frames = header_length(path);
  return i;
}

// ---- sample references ----

namespace {

// Lower-case letters, digits and '-', not starting with '-': "808-kit" passes, "-kit" and "Kit" do
// not. Without separators or dots, an id is always a single folder name.
bool valid_pack_id(std::string_view id) {
  if (id.empty()) return false;
  auto lower_or_digit = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); };
  if (!lower_or_digit(id.front())) return false;
  return std::all_of(id.begin(), id.end(), [&](char c) { return lower_or_digit(c) || c == '-'; });
}

}  // namespace

std::optional<std::string> missing_pack_hint(const fs::path& path, const std::optional<fs::path>& packs) {
  if (!packs) return std::nullopt;
  // Both sides are normalised so that spellings such as "/p/./drums" and "/p//drums" match the
  // same folder.
  const fs::path inside(path_key(path)), root(path_key(*packs));
  auto it = inside.begin();
  // Compares whole components, so "/packs2/a" is not taken to lie inside "/packs". Afterwards `it`
  // stands at the pack's folder name: with packs "/p", "/p/drums/kick.wav" gives "drums".
  for (const auto& part : root) {
    if (it == inside.end() || *it != part) return std::nullopt;
    ++it;
  }
  // The path is the packs folder itself and names no pack.
  if (it == inside.end()) return std::nullopt;
  const fs::path name = *it;
  std::error_code ec;
  if (fs::is_directory(*packs / name, ec)) return std::nullopt;
  return fmt::format("Sound pack {} isn't installed: download it in Home > Sounds > Sound packs",
                     dsp::files::display(name));
}

// "pack:drums/kick/a.wav" gives "drums" and "kick/a.wav". Both are views into `ref`, so its text
// must outlive them.
std::optional<std::pair<std::string_view, std::string_view>> parse_pack_path(std::string_view ref) {
  if (ref.size() <= 5 || ref.substr(0, 5) != "pack:") return std::nullopt;
  std::string_view rest = ref.substr(5);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, slash), file = rest.substr(slash + 1);
  if (!valid_pack_id(id)) return std::nullopt;
  if (file.empty() || file.find(':') != std::string_view::npos || file.find('\\') != std::string_view::npos)
    return std::nullopt;
  // Checks the file part piece by piece. An empty piece stands for a leading, doubled or trailing
  // slash; refusing ".." leaves no upward step in the text.
  for (size_t start = 0;;) {
    size_t end = file.find('/', start);
    std::string_view piece = file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (piece.empty() || piece == "." || piece == "..") return std::nullopt;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::make_pair(id, file);
}

dsp::Result<fs::path> resolve_path(std::string_view ref, const fs::path& factory, const std::optional<fs::path>& packs,
                                   const std::optional<fs::path>& base) {
  if (ref.substr(0, 8) == "factory:") {
    fs::path p = factory;
    std::string_view rest = ref.substr(8);
    size_t start = 0;
    // Splits at both kinds of slash, so "factory:/kicks\a.wav" becomes kicks/a.wav under the
    // factory folder. Skipping empty pieces matters: appending a path that starts with "/" would
    // replace the folder instead of extending it.
    while (start <= rest.size()) {
      size_t end = rest.find_first_of("/\\", start);
      std::string_view piece = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (!piece.empty() && piece != ".") p /= fs::path(std::string(piece));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return p;
  }
  if (ref.substr(0, 5) == "pack:") {
    // Grammar is checked before the packs folder, so a malformed reference is reported as such
    // even when no packs folder is known.
    auto parsed = parse_pack_path(ref);
    if (!parsed)
      return dsp::Error{fmt::format("'{}' is not a valid sound pack path (expected pack:<pack id>/<file>)", ref)};
    auto [id, file] = *parsed;
    if (!packs)
      return dsp::Error{fmt::format(
          "Sound pack {} isn't installed or the packs folder is unknown (the engine was started without --packs-dir)",
          id)};
    fs::path dir = *packs / fs::path(std::string(id));
    std::error_code ec;
    // Only the pack's folder must exist. Whether the file is in it shows when the returned path is
    // opened.
    if (!fs::is_directory(dir, ec))
      return dsp::Error{fmt::format("Sound pack {} isn't installed: download it in Home > Sounds > Sound packs", id)};
    size_t start = 0;
    for (;;) {
      size_t end = file.find('/', start);
      dir /= fs::path(std::string(file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start)));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return dir;
  }
  // Without a base a relative path is returned unchanged and so depends on the working directory.
  if ((!ref.empty() && ref.front() == '/') || !base) return fs::path(std::string(ref));
  return *base / fs::path(std::string(ref));
}

}  // namespace engine::samples
