#include "analyzer/tts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "analyzer/separate/runtime.h"
#include "analyzer/tts/kokoro.h"
#include "analyzer/tts/text.h"
#include "analyzer/tts/vocab.h"
#include "analyzer/wav.h"
#include "base/json_clean.h"
#include "base/numbers.h"

namespace analyzer::tts {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 24000;
constexpr std::size_t kMaxChunkChars = 400;
constexpr std::size_t kEdge = 720;  // samples kept around the voiced part of a chunk

struct Chunk {
  g2p::Phonemized unit;
  vocab::Encoded tokens;
};

bool voice_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

bool only_spaces(const std::vector<int64_t>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](int64_t id) { return id == vocab::kSpace; });
}

bool ends_sentence(std::string_view phonemes) {
  std::u32string s = text::decode(phonemes);
  while (!s.empty() && text::is_space(s.back())) s.pop_back();
  return !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?' || s.back() == 0x2026);
}

}  // namespace

JobError fail(std::string text) { return JobError::failed(std::move(text)); }

std::optional<std::string> voice_file(const std::string& model_dir, const std::string& id) {
  for (fs::path p : {fs::path(model_dir) / (id + ".bin"), fs::path(model_dir) / "voices" / (id + ".bin")}) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) return p.string();
  }
  return std::nullopt;
}

Result<std::vector<float>> load_voice(const std::string& path) {
  using R = Result<std::vector<float>>;
  auto read = kokoro::read_file(path);
  if (!read) return R::fail(fmt::format("Cannot read the voice file {}: {}", path, read.error()));
  const std::vector<uint8_t>& bytes = *read;
  if (bytes.empty() || bytes.size() % 1024 != 0)
    return R::fail(fmt::format("{} is not a Kokoro voice file (unexpected size {} bytes)", path, bytes.size()));
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t u = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &u, 4);
  }
  return out;
}

std::vector<g2p::Phonemized> text_chunks(std::string_view input) {
  std::vector<g2p::Phonemized> out;
  for (const auto& sentence : g2p::sentences(input)) {
    g2p::Phonemized p = g2p::phonemize(sentence);
    if (dsp::json_clean::trim(p.phonemes).empty()) continue;
    for (auto& piece : g2p::split_long(p, kMaxChunkChars)) out.push_back(std::move(piece));
  }
  return out;
}

std::vector<g2p::Phonemized> phoneme_chunks(std::string_view phonemes) {
  std::vector<g2p::Phonemized> out;
  auto take = [&](std::u32string_view piece) {
    std::string t(dsp::json_clean::trim(text::encode(piece)));
    if (t.empty()) return;
    for (auto& p : g2p::split_long(g2p::Phonemized{t, {}}, kMaxChunkChars)) out.push_back(std::move(p));
  };
  std::u32string s = text::decode(phonemes);
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool stop = s[i] == '.' || s[i] == '!' || s[i] == '?';
    if (stop && (i + 1 == s.size() || s[i + 1] == ' ')) {
      take(std::u32string_view(s).substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  take(std::u32string_view(s).substr(start));
  return out;
}

std::vector<WordSamples> word_samples(const std::vector<g2p::WordSpan>& words, std::span<const std::size_t> positions,
                                      std::span<const float> durations, std::size_t sample_count) {
  std::vector<WordSamples> out;
  double total = 0;
  std::vector<double> cum(durations.size() + 1, 0.0);
  for (std::size_t j = 0; j < durations.size(); ++j) {
    double d = std::max(static_cast<double>(durations[j]), 0.0);
    if (std::isnan(d)) d = 0;
    total += d;
    cum[j + 1] = cum[j] + d;
  }
  if (sample_count == 0 || !(total > 0)) return out;
  double scale = static_cast<double>(sample_count) / total;
  auto at = [&](std::size_t j) {
    double v = std::round(cum[std::min(j, cum.size() - 1)] * scale);
    return std::min(static_cast<std::size_t>(std::max(v, 0.0)), sample_count);
  };
  for (const auto& w : words) {
    std::optional<std::size_t> first, last;
    for (std::size_t t = 0; t < positions.size(); ++t)
      if (positions[t] >= w.start && positions[t] < w.end) {
        if (!first) first = t;
        last = t;
      }
    if (!first) continue;
    out.push_back({w.text, at(*first + 1), at(*last + 2)});
  }
  return out;
}

JobResult<protocol::TtsResult> run(const protocol::TtsArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::TtsResult>;
  auto started = std::chrono::steady_clock::now();

  float speed = args.speed.value_or(1.0f);
  if (!(speed >= 0.5f && speed <= 2.0f))
    return R::fail(fail(fmt::format("Speed {} is out of range (0.5 to 2)", dsp::number_text(speed))));

  std::string id(dsp::json_clean::trim(args.voice));
  if (id.rfind("local:", 0) == 0) id.erase(0, 6);
  if (!voice_id_ok(id)) return R::fail(fail(fmt::format("'{}' is not a Kokoro voice id (e.g. af_heart)", id)));

  bool phoneme_mode = args.phonemes && !dsp::json_clean::trim(*args.phonemes).empty();
  if (!phoneme_mode && id[0] != 'a' && id[0] != 'b')
    return R::fail(fail(fmt::format(
        "The local engine speaks English only, and '{}' is not an English voice. Pick an English voice (af_…, am_…, "
        "bf_…, bm_…) or use a cloud voice for other languages.",
        id)));

  auto model = kokoro::model_file(args.modelDir);
  if (!model)
    return R::fail(fail(fmt::format(
        "Kokoro is not installed in {} (no model file). Install \"Kokoro (Zelvo Voice)\" from the Model Manager.",
        args.modelDir)));
  auto voice_path = voice_file(args.modelDir, id);
  if (!voice_path)
    return R::fail(fail(fmt::format(
        "The voice '{}' is not installed with Kokoro (no {}.bin in {}). Reinstall Kokoro from the Model Manager.", id,
        id, args.modelDir)));
  auto voice = load_voice(*voice_path);
  if (!voice) return R::fail(fail(voice.error()));

  ctx.progress("phonemes", -1.0f);
  std::vector<g2p::Phonemized> units;
  if (phoneme_mode) {
    units = phoneme_chunks(*args.phonemes);
  } else {
    if (dsp::json_clean::trim(args.text).empty()) return R::fail(fail("Nothing to say: the text is empty"));
    if (auto d = g2p::ensure_dict(); !d) return R::fail(fail(d.error()));
    units = text_chunks(args.text);
  }
  std::vector<Chunk> chunks;
  for (auto& u : units) {
    vocab::Encoded e = vocab::encode(u.phonemes);
    if (e.ids.empty() || only_spaces(e.ids)) continue;
    chunks.push_back({std::move(u), std::move(e)});
  }
  if (chunks.empty()) return R::fail(fail("Nothing to say: the text has no words Zelvo Voice can pronounce"));

  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  if (auto rt = separate::runtime::runtime(); !rt)
    return R::fail(fail(fmt::format("Zelvo Voice (local) is unavailable: {}", rt.error())));
  ctx.progress("speaking", 0.0f);

  const std::size_t rows = voice->size() / 256;
  const auto long_pause = static_cast<std::size_t>(0.22f * static_cast<float>(kRate));
  const auto short_pause = static_cast<std::size_t>(0.12f * static_cast<float>(kRate));
  std::vector<float> audio;
  std::vector<protocol::WordTiming> words;
  uint64_t inference_ms = 0;

  auto speak = [&](kokoro::Kokoro& k) -> Result<Ok> {
    std::vector<int64_t> ids;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (ctx.cancelled()) return Result<Ok>::fail(std::string("cancelled"));
      const Chunk& chunk = chunks[c];
      const std::size_t n = chunk.tokens.ids.size();
      ids.assign(1, 0);
      ids.insert(ids.end(), chunk.tokens.ids.begin(), chunk.tokens.ids.end());
      ids.push_back(0);
      std::span<const float> style(voice->data() + 256 * std::min(n, rows - 1), 256);

      auto t0 = std::chrono::steady_clock::now();
      auto out = k.infer(ids, style, speed);
      inference_ms += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      if (!out) return Result<Ok>::fail(out.error());
      const std::vector<float>& wave = out->waveform;

      float peak = 0;
      for (float v : wave) peak = std::max(peak, std::fabs(v));
      if (peak > 0) {
        const float threshold = std::max(0.02f * peak, 0.0001f);
        std::size_t begin = 0, end = wave.size();
        auto first = std::find_if(wave.begin(), wave.end(), [&](float v) { return std::fabs(v) > threshold; });
        if (first != wave.end()) {
          std::size_t f = static_cast<std::size_t>(first - wave.begin());
          std::size_t l = wave.size() - 1 -
                          static_cast<std::size_t>(std::find_if(wave.rbegin(), wave.rend(), [&](float v) {
                                                     return std::fabs(v) > threshold;
                                                   }) - wave.rbegin());
          begin = f < kEdge ? 0 : f - kEdge;
          end = std::min(wave.size(), l + 1 + kEdge);
        }
        if (!audio.empty())
          audio.resize(audio.size() + (c > 0 && ends_sentence(chunks[c - 1].unit.phonemes) ? long_pause : short_pause),
                       0.0f);
        if (out->durations) {
          const std::size_t base = audio.size();
          for (const auto& w : word_samples(chunk.unit.words, chunk.tokens.positions, *out->durations, wave.size())) {
            std::size_t s = base + (w.start < begin ? 0 : std::min(w.start, end) - begin);
            std::size_t e = base + (w.end < begin ? 0 : std::min(w.end, end) - begin);
            e = std::max(e, s);
            words.push_back({static_cast<float>(e) / static_cast<float>(kRate),
                             static_cast<float>(s) / static_cast<float>(kRate), w.text});
          }
        }
        audio.insert(audio.end(), wave.begin() + static_cast<std::ptrdiff_t>(begin),
                     wave.begin() + static_cast<std::ptrdiff_t>(end));
      }
      ctx.progress("speaking", static_cast<float>(c + 1) / static_cast<float>(chunks.size()));
    }
    return Ok{};
  };

  auto spoken = kokoro::with_model(*model, speak);
  if (!spoken) {
    if (ctx.cancelled()) return R::fail(JobError::cancelled());
    return R::fail(fail(fmt::format("Speech synthesis failed: {}", spoken.error())));
  }
  if (ctx.cancelled()) return R::fail(JobError::cancelled());

  float peak = 0;
  for (float v : audio) peak = std::max(peak, std::fabs(v));
  if (peak > 0.99f) {
    const float gain = 0.99f / peak;
    for (float& v : audio) v *= gain;
  }
  ctx.progress("writing", -1.0f);
  if (auto w = wav::write_mono(args.out, audio, kRate); !w) return R::fail(fail(w.error()));

  const double seconds = static_cast<double>(audio.size()) / kRate;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ctx.log("info", fmt::format("Kokoro ({}): {:.1f} s of speech in {:.1f} s (model load {} ms, inference {} ms, {} chunk(s))",
                              text::encode(text::decode(fs::path(*model).filename().string())), seconds, elapsed,
                              *spoken, inference_ms, chunks.size()));

  protocol::TtsResult result;
  result.path = args.out;
  result.durationSec = static_cast<float>(audio.size()) / static_cast<float>(kRate);
  result.sampleRate = kRate;
  result.words = std::move(words);
  for (const auto& c : chunks) {
    if (!result.phonemes.empty()) result.phonemes += ' ';
    result.phonemes += c.unit.phonemes;
  }
  return result;
}

}  // namespace analyzer::tts
