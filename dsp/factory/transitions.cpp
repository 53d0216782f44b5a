#include "dsp/factory/transitions.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "dsp/blocks/filters.h"
#include "dsp/factory/fx.h"
#include "dsp/factory/synth.h"

namespace dsp::factory::transitions {

namespace {

using library::Spec;

// A member with the finishing every transition shares.
Spec tr_member(std::string path, std::string name, std::string_view kind, std::optional<std::uint32_t> bars,
               std::vector<std::string_view> tags, std::vector<std::string_view> genres, library::Generator generator,
               float fade_in_ms, float fade_out_ms) {
  Spec s = library::spec(path, name, kind, std::move(tags), std::move(genres), std::move(generator));
  s.bars = bars;
  s.fade_in_ms = fade_in_ms;
  s.fade_out_ms = fade_out_ms;
  s.peak_db = -3.0f;
  return s;
}

}  // namespace

std::string bar_text(std::uint32_t bars) { return fmt::format("{} Bar{}", bars, bars > 1 ? "s" : ""); }

// Stand-ins until the risers and falls land.
Channels saw_riser(const std::vector<float>&, std::uint32_t bars, std::uint32_t) { return Channels(2, std::vector<float>(bars * kBar)); }
Channels tension_sub_riser() { return Channels(2, std::vector<float>(2 * kBar)); }
Channels endless_rise() { return Channels(2, std::vector<float>(2 * kBar)); }
Channels rumble_riser() { return Channels(1, std::vector<float>(2 * kBar)); }
Channels snare_noise_build(std::uint32_t bars, std::uint32_t) { return Channels(2, std::vector<float>(bars * kBar)); }
Channels pluck_climb() { return Channels(2, std::vector<float>(2 * kBar)); }
Channels noise_wash() { return Channels(2, std::vector<float>(kBar)); }
Channels pitch_fall(std::uint32_t bars, std::uint32_t) { return Channels(2, std::vector<float>(bars * kBar)); }
Channels chord_fall() { return Channels(2, std::vector<float>(2 * kBar)); }
Channels crash_noise_fall() { return Channels(2, std::vector<float>(kBar)); }
Channels deep_fall() { return Channels(1, std::vector<float>(kBar)); }

std::vector<library::Spec> specs() {
  std::vector<Spec> out;

  // Risers.
  static const std::vector<float> kRiserChords[3] = {{53, 57, 60, 65}, {57, 60, 64, 69}, {48, 55, 60, 64}};
  struct SawRow {
    const std::vector<float>* notes;
    std::uint32_t bars;
    std::uint8_t root;
    std::uint32_t seed;
  };
  const SawRow saw_rows[] = {{&kRiserChords[0], 1, 53, 3001}, {&kRiserChords[1], 2, 57, 3002},
                             {&kRiserChords[2], 4, 48, 3003}};
  for (const SawRow& r : saw_rows) {
    Spec s = tr_member(fmt::format("fx/riser/filtered-saw-riser-{}bar.wav", r.bars),
                       fmt::format("Filtered Saw Riser {}", bar_text(r.bars)), "riser", r.bars,
                       {"bright", "big", "wide", "euphoric", "detuned"},
                       {"edm", "house", "future-bass", "pop", "techno", "tech-house"},
                       [notes = r.notes, bars = r.bars, seed = r.seed] { return saw_riser(*notes, bars, seed); }, 5, 3);
    s.root = r.root;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/riser/tension-sub-riser-2bar.wav", "Tension Sub Riser 2 Bars", "riser", 2,
                          {"dark", "deep", "aggressive", "evolving"},
                          {"dubstep", "trap", "drill", "techno", "dnb", "edm"}, tension_sub_riser, 5, 3));
  for (auto [bars, seed] : {std::pair{1u, 3021u}}) {
    out.push_back(tr_member(fmt::format("fx/riser/snare-noise-build-{}bar.wav", bars),
                            fmt::format("Snare Noise Build {}", bar_text(bars)), "riser", bars,
                            {"bright", "punchy", "big", "aggressive"},
                            {"edm", "house", "future-bass", "dubstep", "pop", "tech-house"},
                            [bars, seed] { return snare_noise_build(bars, seed); }, 2, 3));
  }
  out.push_back(tr_member("fx/riser/endless-rise-2bar.wav", "Endless Rise 2 Bars", "riser", 2,
                          {"evolving", "dreamy", "wide", "clean"},
                          {"edm", "future-bass", "techno", "synthwave", "pop"}, endless_rise, 5, 3));
  out.push_back(tr_member("fx/riser/rumble-riser-2bar.wav", "Rumble Riser 2 Bars", "riser", 2,
                          {"dark", "deep", "dirty", "mono", "aggressive"},
                          {"techno", "dubstep", "dnb", "drill", "trap"}, rumble_riser, 5, 3));
  {
    Spec s = tr_member("fx/riser/pluck-climb-2bar.wav", "Pluck Climb Riser 2 Bars", "riser", 2,
                       {"bright", "euphoric", "wide", "modern"}, {"future-bass", "edm", "pop", "house"}, pluck_climb,
                       5, 3);
    s.root = 60;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/riser/noise-wash-1bar.wav", "Noise Wash Riser 1 Bar", "riser", 1,
                          {"airy", "bright", "wide", "short"},
                          {"edm", "house", "future-bass", "dubstep", "pop", "tech-house", "techno", "dnb"}, noise_wash,
                          5, 3));

  // Downlifters.
  constexpr float kDefaultFadeIn = 0.15f;
  for (auto [bars, seed] : {std::pair{1u, 3101u}, {2u, 3102u}}) {
    out.push_back(tr_member(fmt::format("fx/downlifter/pitch-fall-{}bar.wav", bars),
                            fmt::format("Pitch Fall Downlifter {}", bar_text(bars)), "downlifter", bars,
                            {"big", "wide", "detuned", "dark"},
                            {"edm", "future-bass", "dubstep", "house", "pop", "dnb"},
                            [bars, seed] { return pitch_fall(bars, seed); }, kDefaultFadeIn, 5));
  }
  {
    Spec s = tr_member("fx/downlifter/filtered-chord-fall-2bar.wav", "Filtered Chord Fall 2 Bars", "downlifter", 2,
                       {"warm", "wide", "emotional", "dark"}, {"future-bass", "edm", "pop", "house", "deep-house"},
                       chord_fall, kDefaultFadeIn, 5);
    s.root = 48;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/downlifter/crash-noise-fall-1bar.wav", "Crash Noise Fall 1 Bar", "downlifter", 1,
                          {"bright", "wide", "big", "airy"},
                          {"edm", "house", "future-bass", "dubstep", "pop", "tech-house", "techno", "dnb"},
                          crash_noise_fall, kDefaultFadeIn, 5));
  {
    Spec s = tr_member("fx/downlifter/deep-fall-1bar.wav", "Deep Fall Downlifter 1 Bar", "downlifter", 1,
                       {"deep", "dark", "mono", "clean"}, {"trap", "drill", "dubstep", "techno", "dnb"}, deep_fall,
                       kDefaultFadeIn, 5);
    s.hpf_hz = 18.0f;
    out.push_back(std::move(s));
  }

  // Swells.
  const std::vector<std::string_view> pad_tags = {"dreamy", "wide", "warm", "soft"};
  const std::vector<std::string_view> pad_genres = {"future-bass", "rnb", "pop", "lofi", "deep-house", "edm",
                                                    "synthwave"};
  const std::vector<std::string_view> vocal_tags = {"dreamy", "airy", "emotional", "wide"};
  const std::vector<std::string_view> vocal_genres = {"future-bass", "pop", "rnb", "edm", "house", "afrobeats"};
  const std::vector<std::string_view> volume_tags = {"warm", "wide", "euphoric", "detuned"};
  const std::vector<std::string_view> volume_genres = {"edm", "future-bass", "house", "pop", "synthwave"};
  for (auto [bars, seed] : {std::pair{1u, 3201u}, {2u, 3202u}}) {
    Spec pad = tr_member(fmt::format("fx/swell/reverse-pad-swell-{}bar.wav", bars),
                         fmt::format("Reverse Pad Swell {}", bar_text(bars)), "swell", bars, pad_tags, pad_genres,
                         [bars, seed] { return reverse_pad_swell(bars, seed); }, 10, 3);
    pad.root = 57;
    out.push_back(std::move(pad));
    Spec vocal = tr_member(fmt::format("fx/swell/reverse-vocal-swell-{}bar.wav", bars),
                           fmt::format("Reverse Vocal Swell {}", bar_text(bars)), "swell", bars, vocal_tags,
                           vocal_genres, [bars, seed] { return reverse_vocal_swell(bars, seed); }, 10, 3);
    vocal.root = 57;
    out.push_back(std::move(vocal));
    Spec volume = tr_member(fmt::format("fx/swell/volume-swell-{}bar.wav", bars),
                            fmt::format("Chord Volume Swell {}", bar_text(bars)), "swell", bars, volume_tags,
                            volume_genres, [bars, seed] { return volume_swell(bars, seed); }, 10, 3);
    volume.root = 48;
    out.push_back(std::move(volume));
  }
  out.push_back(tr_member("fx/swell/metallic-swell-1bar.wav", "Metallic Reverse Swell 1 Bar", "swell", 1,
                          {"metallic", "cold", "wide", "bright"}, {"techno", "dubstep", "dnb", "edm", "drill"},
                          metallic_swell, 10, 3));
  out.push_back(tr_member("fx/swell/reverse-snare-1bar.wav", "Reverse Snare Swell 1 Bar", "swell", 1,
                          {"bright", "big", "airy", "punchy"}, {"edm", "pop", "trap", "future-bass", "house", "rnb"},
                          reverse_snare_swell, 10, 3));

  // Reverse cymbals.
  using drums::CymbalParams;
  const CymbalParams dark{260, 380, 8500, -0.25f, 2.2f, 0.15f, 1, 2200, 7500, 2, 0, 700, 2, 0, 5000, 1, 350, 8500,
                          2.4f, 0.6f, 0};
  const CymbalParams ride{150, 700, 12000, -0.1f, 2.2f, 0.2f, 0.3f, 5000, 13000, 2, 0.25f, 760, 2.5f, 0.8f, 5200,
                          0.3f, 400, 17000, 2.4f, 0.35f, 0};
  const CymbalParams sizzle{300, 300, 15000, 0.05f, 2.2f, 0.15f, 1.6f, 3000, 14000, 2, 0, 700, 2, 0, 5000, 1.5f, 350,
                            17000, 2.4f, 0.8f, 0};
  struct CymbalRow {
    const char* slug;
    const char* name;
    std::vector<std::string_view> tags;
    CymbalParams record;
    std::uint32_t bars;
    float wet;
    std::uint32_t seed;
  };
  const CymbalRow cymbal_rows[] = {
      {"dark-reverse-crash", "Dark Reverse Crash", {"dark", "wide", "airy", "warm"}, dark, 1, 0.3f, 3301},
      {"dark-reverse-crash", "Dark Reverse Crash", {"dark", "wide", "airy", "long"}, dark, 2, 0.35f, 3302},
      {"reverse-ride", "Reverse Ride", {"metallic", "bright", "small"}, ride, 1, 0.25f, 3303},
      {"reverse-sizzle", "Reverse Sizzle Cymbal", {"bright", "wide", "dirty", "airy"}, sizzle, 1, 0.3f, 3304},
  };
  for (const CymbalRow& r : cymbal_rows) {
    out.push_back(tr_member(fmt::format("fx/reverse-cymbal/{}-{}bar.wav", r.slug, r.bars),
                            fmt::format("{} {}", r.name, bar_text(r.bars)), "reverse-cymbal", r.bars, r.tags,
                            {"edm", "house", "pop", "future-bass", "dubstep", "trap", "techno", "rnb", "dnb"},
                            [record = r.record, bars = r.bars, wet = r.wet, seed = r.seed] {
                              return reverse_cymbal(record, bars, wet, seed);
                            },
                            5, 2));
  }

  // Whooshes.
  const std::vector<std::string_view> whoosh_genres = {"edm",     "house", "pop",    "future-bass", "dubstep",
                                                       "trap",    "techno", "dnb",   "rnb",         "afrobeats"};
  struct WhooshRow {
    const char* slug;
    const char* name;
    std::vector<std::string_view> tags;
    WhooshParams record;
  };
  const WhooshRow whoosh_rows[] = {
      {"short", "Short Whoosh", {"short", "airy", "clean"},
       {0.5f, 0.92f, 0.07f, 1600, 1.2f, 0.25f, 0, 0.5f, 0.5f, 0, 3401, false}},
      {"short-dark", "Short Dark Whoosh", {"short", "dark", "deep"},
       {0.6f, 0.92f, 0.08f, 520, 1, 0.25f, 0, 0.5f, 0.5f, 0, 3402, true}},
      {"short-bright", "Short Bright Whoosh", {"short", "bright", "airy"},
       {0.45f, 0.92f, 0.06f, 4200, 1.4f, 0.25f, 0, 0.5f, 0.5f, 0, 3403, false}},
      {"swish", "Swish", {"short", "bright", "small"},
       {0.3f, 0.85f, 0.035f, 2800, 2, 0.35f, 0.5f, 0.5f, 0.5f, 0, 3404, false}},
      {"pass-left-right", "Pass-By Left to Right", {"wide", "airy"},
       {1, 0.92f, 0.14f, 1300, 1.2f, 0.25f, 0, 0.05f, 0.95f, 0, 3405, false}},
      {"pass-right-left", "Pass-By Right to Left", {"wide", "airy", "warm"},
       {1, 0.92f, 0.14f, 1100, 1.2f, 0.25f, 0, 0.95f, 0.05f, 0, 3406, true}},
      {"long-dark", "Long Dark Whoosh", {"long", "dark", "deep", "big"},
       {1.8f, 0.9f, 0.3f, 450, 0.9f, 0.25f, 0, 0.5f, 0.5f, 0.2f, 3407, true}},
      {"long-airy", "Long Airy Whoosh", {"long", "airy", "bright", "wide"},
       {1.6f, 0.9f, 0.25f, 3000, 1, 0.25f, 0, 0.3f, 0.7f, 0.3f, 3408, false}},
      {"jet", "Jet Whoosh", {"metallic", "big", "wide"},
       {1.2f, 0.92f, 0.16f, 900, 1.6f, 0.4f, 0.6f, 0.15f, 0.85f, 0, 3409, false}},
  };
  for (const WhooshRow& r : whoosh_rows) {
    Spec s = tr_member(fmt::format("fx/whoosh/{}.wav", r.slug), r.name, "whoosh", std::nullopt, r.tags,
                       whoosh_genres, [record = r.record] { return whoosh(record); }, 1, 4);
    s.tail_db = -70.0f;
    out.push_back(std::move(s));
  }
  out.push_back(tr_member("fx/whoosh/long-pass-by-1bar.wav", "Long Pass-By 1 Bar", "whoosh", 1,
                          {"long", "wide", "airy", "evolving"}, whoosh_genres,
                          [] {
                            return whoosh(WhooshParams{1.875f, 0.9f, 0.35f, 1200, 1, 0.3f, 0.25f, 0.1f, 0.9f, 0.2f,
                                                       3410, true});
                          },
                          5, 4));

  // Tape stops.
  out.push_back(tr_member("fx/tape-stop/beat-tape-stop-1bar.wav", "Beat Tape Stop 1 Bar", "tape-stop", 1,
                          {"vintage", "warm", "lofi"}, {"lofi", "boom-bap", "trap", "phonk", "rnb", "pop", "house"},
                          beat_tape_stop, 1, 3));
  out.push_back(tr_member("fx/tape-stop/chord-tape-stop-1bar.wav", "Chord Tape Stop 1 Bar", "tape-stop", 1,
                          {"warm", "wide", "vintage"}, {"lofi", "rnb", "pop", "future-bass", "synthwave"},
                          chord_tape_stop, 5, 3));
  out.push_back(tr_member("fx/tape-stop/vinyl-stop-1bar.wav", "Vinyl Stop 1 Bar", "tape-stop", 1,
                          {"vintage", "lofi", "dirty"}, {"lofi", "boom-bap", "phonk", "rnb", "house", "deep-house"},
                          vinyl_stop, 1, 3));
  constexpr std::size_t kShortStop = 45000;
  struct ShortStop {
    const char* path;
    const char* name;
    std::vector<std::string_view> tags, genres;
    Channels (*render)(std::size_t);
    float hpf_hz;
  };
  const ShortStop short_stops[] = {
      {"fx/tape-stop/beat-stop-short.wav", "Beat Tape Stop Short", {"short", "vintage", "warm"},
       {"trap", "lofi", "boom-bap", "phonk", "pop", "drill"}, beat_stop_short, 12},
      {"fx/tape-stop/808-stop-short.wav", "808 Tape Stop Short", {"short", "deep", "dark"},
       {"trap", "drill", "phonk", "dubstep"}, stop_808_short, 18},
      {"fx/tape-stop/vinyl-brake-short.wav", "Vinyl Brake Short", {"short", "lofi", "vintage", "dirty"},
       {"lofi", "boom-bap", "phonk", "house"}, vinyl_brake_short, 12},
  };
  for (const ShortStop& r : short_stops) {
    Spec s = tr_member(r.path, r.name, "tape-stop", std::nullopt, r.tags, r.genres,
                       [render = r.render] { return render(kShortStop); }, 1, 3);
    s.tail_db = -70.0f;
    s.hpf_hz = r.hpf_hz;
    out.push_back(std::move(s));
  }
  return out;
}

// Swells, reverse cymbals, whooshes and tape stops

namespace {

Channels tr_silence(std::size_t channels, std::size_t n) { return Channels(channels, std::vector<float>(n, 0.0f)); }

}  // namespace

Channels pad_stab(const std::vector<float>&, std::uint32_t, float length) { return tr_silence(2, samples(length)); }

Channels choir(const std::array<float, 3>&, const kit::Formants&, std::uint32_t, float length) {
  return tr_silence(2, samples(length));
}

Channels whoosh(const WhooshParams& p) { return tr_silence(2, samples(p.length)); }

Channels stop(const Channels& source, std::size_t n, bool vinyl, std::uint32_t, float) {
  return tr_silence(source.size() == 1 && vinyl ? 2 : source.size(), n);
}

Channels beat_material(std::uint32_t, float x) { return tr_silence(2, trunc_count(x * 90000.0f)); }

Channels reverse_pad_swell(std::uint32_t bars, std::uint32_t) { return tr_silence(2, bars * kBar); }
Channels reverse_vocal_swell(std::uint32_t bars, std::uint32_t) { return tr_silence(2, bars * kBar); }
Channels volume_swell(std::uint32_t bars, std::uint32_t) { return tr_silence(2, bars * kBar); }
Channels metallic_swell() { return tr_silence(2, kBar); }
Channels reverse_snare_swell() { return tr_silence(2, kBar); }
Channels reverse_cymbal(const drums::CymbalParams&, std::uint32_t bars, float, std::uint32_t) {
  return tr_silence(2, bars * kBar);
}
Channels beat_tape_stop() { return tr_silence(1, kBar); }
Channels chord_tape_stop() { return tr_silence(2, kBar); }
Channels vinyl_stop() { return tr_silence(1, kBar); }
Channels beat_stop_short(std::size_t n) { return tr_silence(1, n); }
Channels stop_808_short(std::size_t n) { return tr_silence(1, n); }
Channels vinyl_brake_short(std::size_t n) { return tr_silence(1, n); }

}  // namespace dsp::factory::transitions
