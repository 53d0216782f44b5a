/*
 * Renders the fixed classic drum kit, writes it as 24-bit WAV files and describes each file for
 * the index. render_kit builds the sounds from the drum and 808 instruments, sends two of them
 * through with_reverb, then passes every set through finish for trimming and level. write_kit
 * writes the whole kit first and only then measures it, joining each sound to its row in meta by
 * file name. That name is the sole link between the two tables, so they must be changed together.
 */
#include "dsp/factory/legacy.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "dsp/blocks/truepeak.h"
#include "dsp/effects/reverb.h"
#include "dsp/factory/generate.h"
#include "dsp/factory/index.h"
#include "dsp/factory/stats.h"
#include "dsp/instruments/drums.h"
#include "dsp/instruments/kick808.h"
#include "dsp/wav.h"

namespace dsp::factory::legacy {

namespace {

namespace drums = dsp::instruments::drums;
using drums::DrumKind;

std::vector<float> legacy_hit(DrumKind kind, drums::DrumHitSettings s, std::uint32_t seed) {
  return drums::render(kind, s, seed, kRate);
}

std::vector<float> legacy_808() {
  const auto specs = dsp::instruments::kick808::param_specs();
  // Parameters are looked up by id, so reordering the instrument's specs leaves these values on
  // the right parameters.
  auto index_of = [&specs](std::string_view id) {
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].id == id) return i;
    }
    return specs.size() + 9;  // past every parameter: ignored by the renderer
  };
  const std::pair<std::string_view, float> values[] = {{"decay", 1600.0f}, {"punch", 20.0f}, {"punchDecay", 45.0f},
                                                       {"click", 0.12f},   {"drive", 0.45f}, {"tone", 5000.0f},
                                                       {"gain", 0.0f}};
  std::vector<std::pair<std::size_t, float>> params;
  for (const auto& [id, v] : values) params.emplace_back(index_of(id), v);
  // Note 36 is also the root note given for 808.wav in meta, so the two must change together.
  return dsp::instruments::kick808::Kick808::render_note(params, kRate, 36.0f, 1.8f);
}

}  // namespace

// The table is built on the first call and lives until the program ends, so references and
// iterators into it stay valid. A file that render_kit produces without a row here makes write_kit
// return an error.
const std::vector<LegacyMeta>& meta() {
  static const std::vector<LegacyMeta> table = {
      {"kick.wav", "Classic Kick", "kick", {"classic", "deep", "clean", "punchy"}, {}, std::nullopt},
      {"kick-2.wav", "Classic Kick 2", "kick", {"classic", "punchy", "hard", "short"}, {"house", "techno"},
       std::nullopt},
      {"snare.wav", "Classic Snare", "snare", {"classic", "bright"}, {}, std::nullopt},
      {"clap.wav", "Classic Clap", "clap", {"classic", "wide"}, {}, std::nullopt},
      {"hat-closed.wav", "Classic Closed Hat", "hat", {"classic", "short", "bright"}, {}, std::nullopt},
      {"hat-open.wav", "Classic Open Hat", "openhat", {"classic", "bright"}, {}, std::nullopt},
      {"rim.wav", "Classic Rim", "rim", {"classic", "short"}, {}, std::nullopt},
      {"perc.wav", "Classic Perc", "perc", {"classic", "metallic", "short"}, {}, std::nullopt},
      {"tom.wav", "Classic Tom", "tom", {"classic", "deep"}, {}, std::nullopt},
      {"crash.wav", "Classic Crash", "crash", {"classic", "bright", "long"}, {}, std::nullopt},
      {"808.wav", "Classic 808", "808", {"classic", "deep", "long"}, {"trap", "drill"}, 36},
  };
  return table;
}

// Adds a reverb tail to a mono or stereo set and returns two channels. A mono source feeds both
// sides, and channels beyond the second are dropped. The length is the first channel's plus the
// tail: 0.6 s adds 28800 samples at 48 kHz.
Channels with_reverb(const Channels& set, const std::vector<std::pair<std::string_view, float>>& params,
                     float wet_gain, float tail) {
  if (set.empty()) throw std::runtime_error("factory: empty channel set");
  const std::size_t n = set[0].size() + trunc_count(tail * kRate);
  std::vector<float> left = set[0], right = set.size() > 1 ? set[1] : set[0];
  left.resize(n, 0.0f);
  right.resize(n, 0.0f);

  dsp::effects::reverb::Reverb reverb(kRate);
  const auto specs = dsp::effects::reverb::param_specs();
  for (const auto& [id, value] : params) {
    // Non-finite values and ids that match no spec are skipped silently, leaving that parameter at
    // the reverb's own setting.
    if (!std::isfinite(value)) continue;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      if (specs[i].id == id) {
        reverb.set_param(i, value);  // the bank clamps and snaps
        break;
      }
    }
  }
  // The reverb works in place on these copies, so left and right keep the dry signal for the final
  // sum.
  std::vector<float> wet_l = left, wet_r = right;
  ProcessCtx ctx;
  ctx.bpm = 120.0;
  ctx.beat = 0.0;
  ctx.bar_beats = 4.0;
  ctx.sample_rate = kRate;
  ctx.playing = false;
  // Blocks hold at most 512 frames and the last takes the remainder: 1100 samples run as 512, 512
  // and 76. The same reverb object serves all blocks, which carries its tail across their borders.
  for (std::size_t w = 0; w < n;) {
    const std::size_t b = std::min<std::size_t>(512, n - w);
    ctx.frames = b;
    reverb.process(ctx, StereoIo{std::span<float>(wet_l).subspan(w, b), std::span<float>(wet_r).subspan(w, b)},
                   nullptr);
    w += b;
  }
  for (std::size_t i = 0; i < n; ++i) {
    left[i] += wet_gain * wet_l[i];
    right[i] += wet_gain * wet_r[i];
  }
  return {std::move(left), std::move(right)};
}

// Trims the quiet end, fades out and scales the set to a true peak of -1 dB. One gain and one cut
// point serve all channels, which keeps the stereo balance and the timing between them.
void finish(Channels& set) {
  float peak = 0.0f;
  for (const auto& c : set) peak = std::max(peak, blocks::truepeak::true_peak(c));
  // A silent or empty set is left untouched; going on would divide by zero in the gain.
  if (!(peak > 0.0f)) return;
  // The threshold lies 80 dB below the peak, so it follows the sound's own level whatever the
  // instrument put out.
  const float floor = peak * 0.0001f;
  std::size_t last = 0;
  for (const auto& c : set) {
    // Scans backwards, with the decrement inside the test so that the unsigned index stops at 0
    // and an empty channel is skipped.
    for (std::size_t i = c.size(); i-- > 0;) {
      if (std::fabs(c[i]) > floor) {
        last = std::max(last, i);
        break;
      }
    }
  }
  // Keeps 240 samples after the last audible one. With last = 9999 the cut is 10240, and the 5 ms
  // fade covers samples 10000 to 10239, just past the audible part. A sound that ends sooner has
  // its own last samples faded instead.
  const std::size_t cut = std::min(set.empty() ? 0 : set[0].size(), last + 241);
  const std::size_t fade = std::min<std::size_t>(cut, 240);
  const float gain = 0.8912509f / peak;
  for (auto& c : set) {
    if (c.size() > cut) c.resize(cut);
    const std::size_t len = c.size();
    for (std::size_t i = 0; i < len; ++i) {
      c[i] *= gain;
      // Written as i + fade >= len because len - fade would wrap round for a channel shorter than
      // the fade. The factor runs from 1 down to 1/240 on the last sample for a full-length fade.
      if (i + fade >= len) c[i] *= static_cast<float>(len - i) / static_cast<float>(fade);
    }
  }
}

// Settings and seeds are fixed, and each call renders the whole kit anew.
std::vector<std::pair<std::string, Channels>> render_kit() {
  using K = DrumKind;
  std::vector<std::pair<std::string, Channels>> kit;
  kit.emplace_back("kick.wav", Channels{legacy_hit(K::Kick, {0.0f, 300.0f, 0.55f, 0.55f, 0.35f}, 11)});
  kit.emplace_back("kick-2.wav", Channels{legacy_hit(K::Kick, {2.5f, 220.0f, 0.85f, 0.8f, 0.6f}, 12)});
  kit.emplace_back("snare.wav",
                   with_reverb({legacy_hit(K::Snare, {0.0f, 220.0f, 0.6f, 0.65f, 0.3f}, 13)},
                               {{"mode", 0.0f}, {"size", 0.3f}, {"decay", 0.7f}, {"predelay", 4.0f},
                                {"damping", 9000.0f}, {"lowCut", 250.0f}, {"diffusion", 0.85f}},
                               0.16f, 0.6f));
  const drums::DrumHitSettings clap = {0.0f, 210.0f, 0.5f, 0.5f, 0.2f};
  // Two renders with equal settings but different seeds form the pair, so the sides differ only in
  // what the seed controls.
  kit.emplace_back("clap.wav", with_reverb(stereo_pair(legacy_hit(K::Clap, clap, 21), legacy_hit(K::Clap, clap, 22), 0.5f),
                                           {{"mode", 2.0f}, {"size", 0.35f}, {"decay", 1.0f}, {"predelay", 8.0f},
                                            {"damping", 8000.0f}, {"lowCut", 300.0f}},
                                           0.2f, 0.8f));
  kit.emplace_back("hat-closed.wav", Channels{legacy_hit(K::ClosedHat, {0.0f, 300.0f, 0.6f, 0.55f, 0.05f}, 31)});
  const drums::DrumHitSettings open = {0.0f, 260.0f, 0.6f, 0.5f, 0.05f};
  kit.emplace_back("hat-open.wav",
                   stereo_pair(legacy_hit(K::OpenHat, open, 32), legacy_hit(K::OpenHat, open, 33), 0.2f));
  kit.emplace_back("rim.wav", Channels{legacy_hit(K::Rim, {0.0f, 250.0f, 0.5f, 0.5f, 0.3f}, 41)});
  kit.emplace_back("perc.wav", Channels{legacy_hit(K::Perc, {0.0f, 250.0f, 0.5f, 0.4f, 0.1f}, 42)});
  kit.emplace_back("tom.wav", Channels{legacy_hit(K::Tom, {-2.0f, 300.0f, 0.5f, 0.4f, 0.15f}, 43)});
  kit.emplace_back("crash.wav", stereo_pair(legacy_hit(K::Crash, {0.0f, 320.0f, 0.5f, 0.5f, 0.05f}, 51),
                                            legacy_hit(K::Crash, {0.3f, 320.0f, 0.5f, 0.5f, 0.05f}, 52), 0.6f));
  kit.emplace_back("808.wav", Channels{legacy_808()});
  // finish runs last because the reverb and the stereo pairing change both peak and length.
  for (auto& [name, set] : kit) finish(set);
  return kit;
}

// Errors come back as a Result, and the first one ends the call; files written before it stay on
// disk.
Result<std::vector<std::pair<FactoryFile, index::IndexEntry>>> write_kit(const std::filesystem::path& dir) {
  const auto kit = render_kit();
  const std::filesystem::path folder = dir / "drums";
  std::error_code ec;
  for (const auto& [name, set] : kit) {
    auto bytes = wav::encode_wav(set, 48000, wav::WavFormat::Pcm24);
    if (!bytes) return Error{fmt::format("Cannot write {}: {}", files::display(folder / name), bytes.error())};
    if (auto st = write_beneath(dir, "drums/" + name, *bytes); !st) return Error{st.error()};
  }
  std::vector<std::pair<FactoryFile, index::IndexEntry>> out;
  for (const auto& [name, set] : kit) {
    const auto& table = meta();
    // The init-capture gives the lambda a real reference, since C++17 does not allow capturing a
    // structured binding directly.
    const auto m = std::find_if(table.begin(), table.end(), [&name = name](const LegacyMeta& r) { return r.file == name; });
    if (m == table.end()) return Error{fmt::format("no index metadata for legacy {}", name)};
    const std::filesystem::path full = folder / name;
    // The size is read back from disk, so it counts the WAV header too. The error_code overload
    // reports a failure through ec instead of throwing.
    const std::uintmax_t bytes = std::filesystem::file_size(full, ec);
    if (ec) return Error{fmt::format("Cannot read the size of {}: {}", files::display(full), ec.message())};
    FactoryFile file;
    file.rel_path = "drums/" + name;
    file.full_path = full;
    file.bytes = bytes;
    file.legacy = true;
    file.stat = stats::measure(file.rel_path, m->kind, set, m->root.has_value(), bytes);
    index::IndexEntry e;
    e.path = "factory:" + file.rel_path;
    e.name = std::string(m->name);
    e.kind = std::string(m->kind);
    e.tags.assign(m->tags.begin(), m->tags.end());
    e.genres.assign(m->genres.begin(), m->genres.end());
    e.root_note = m->root;
    // Length is frames over rate: 10240 samples give 0.21333 s, which the index writes as 0.2133.
    e.length_sec = static_cast<double>(set[0].size()) / 48000.0;
    e.channels = static_cast<std::uint8_t>(set.size());
    // Matches the gain in finish, so a new target level there must be repeated here.
    e.peak_db = -1.0f;
    // The moves come last, because the entry's path is built from file.rel_path above.
    out.emplace_back(std::move(file), std::move(e));
  }
  return out;
}

}  // namespace dsp::factory::legacy
