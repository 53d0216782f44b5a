/*
 * Turns text or ready phonemes into speech in a mono WAV file, together with word times. Input is
 * cut into phoneme units, each unit is encoded to token ids, and units that yield nothing to say
 * are dropped before the model is loaded. A callback then runs the network on one chunk at a time,
 * trims the quiet ends, adds a pause and appends the result to a temporary file, while running
 * totals of samples, tokens and peak carry over between chunks. The file must be finished before
 * its level is limited in place, and only then is it renamed to the requested path.
 */
#include "analyzer/tts.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "analyzer/separate/runtime.h"
#include "analyzer/tts/kokoro.h"
#include "analyzer/tts/text.h"
#include "analyzer/tts/vocab.h"
#include "analyzer/wav.h"
#include "base/json_clean.h"
#include "base/numbers.h"
#include "dsp/wav.h"

namespace analyzer::tts {

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRate = 24000;
// Limit in phoneme characters handed to split_long, not in bytes or in letters of the written
// text.
constexpr std::size_t kMaxChunkChars = 400;
// 720 samples are 30 ms at 24000 Hz, so soft onsets and tails below the trim threshold are not
// clipped.
constexpr std::size_t kEdge = 720;  // samples kept around the voiced part of a chunk
// The network gives every token at least one duration unit of 600 samples,
// at any speed.
constexpr uint64_t kLeastSamplesPerToken = 600;
constexpr std::size_t kScaleBlock = 65536;  // samples per read when the peak is limited on disk

// The ids in `tokens` come from the phonemes in `unit`; `tokens.positions` gives the phoneme
// character behind each id, which is what ties ids back to the word spans in `unit.words`.
struct Chunk {
  g2p::Phonemized unit;
  vocab::Encoded tokens;
};

// The id becomes the file name "<id>.bin", so slashes and dots are refused and it cannot name
// another folder. A true result also means the id is not empty, which run() relies on when it
// looks at id[0].
bool voice_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 40) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '_')) return false;
  return true;
}

// Also true for an empty list.
bool only_spaces(const std::vector<int64_t>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](int64_t id) { return id == vocab::kSpace; });
}

// Works on decoded characters, because the ellipsis (0x2026) is one character but three bytes in
// UTF-8. Trailing spaces are skipped first, so "a. " still ends a sentence.
bool ends_sentence(std::string_view phonemes) {
  std::u32string s = text::decode(phonemes);
  while (!s.empty() && text::is_space(s.back())) s.pop_back();
  return !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?' || s.back() == 0x2026);
}

// The temporary file the speech is written to, removed unless it was moved
// into place.
struct Partial {
  // An empty path means there is nothing to remove; run() clears it after the rename.
  std::string path;
  ~Partial() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// 86,400,000 samples make one hour.
double hours(uint64_t samples) { return static_cast<double>(samples) / kRate / 3600.0; }

// Multiplies the finished file's samples by `gain`, in place.
Result<Ok> scale_file(const std::string& path, uint64_t samples, float gain) {
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Result<Ok>::fail(std::strerror(errno));
  std::vector<float> block(kScaleBlock);
  auto failed = [&] {
    // The message is taken before close(), which may change errno. A short read or write sets no
    // errno, so it is reported as EIO.
    const std::string why = std::strerror(errno ? errno : EIO);
    ::close(fd);
    return Result<Ok>::fail(why);
  };
  for (uint64_t done = 0; done < samples;) {
    const std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kScaleBlock, samples - done));
    // Samples are 4-byte floats directly after the header: the second block, with done = 65536,
    // starts 262144 bytes past it.
    const off_t at = static_cast<off_t>(dsp::wav::kExtensibleHeader + done * sizeof(float));
    const std::size_t bytes = n * sizeof(float);
    // Cleared so that a short transfer is not explained by an error left over from an earlier
    // call.
    errno = 0;
    if (::pread(fd, block.data(), bytes, at) != static_cast<ssize_t>(bytes)) return failed();
    for (std::size_t i = 0; i < n; ++i) block[i] *= gain;
    if (::pwrite(fd, block.data(), bytes, at) != static_cast<ssize_t>(bytes)) return failed();
    done += n;
  }
  // Forces the samples to disk, so that a late write error shows up here and not after the file
  // has been moved into place.
  if (::fsync(fd) != 0) return failed();
  // Does not go through failed(), which would close the descriptor a second time.
  if (::close(fd) != 0) return Result<Ok>::fail(std::strerror(errno));
  return Ok{};
}

}  // namespace

JobError fail(std::string text) { return JobError::failed(std::move(text)); }

std::optional<std::string> voice_file(const std::string& model_dir, const std::string& id) {
  for (fs::path p : {fs::path(model_dir) / (id + ".bin"), fs::path(model_dir) / "voices" / (id + ".bin")}) {
    // With an error code the check does not throw; a path that cannot be examined counts as not
    // found.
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
  // One row is 256 floats of 4 bytes, or 1024 bytes. Refusing an empty file guarantees at least
  // one row, which run() needs when it computes rows - 1.
  if (bytes.empty() || bytes.size() % 1024 != 0)
    return R::fail(fmt::format("{} is not a Kokoro voice file (unexpected size {} bytes)", path, bytes.size()));
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The bytes are read as little-endian whatever the machine's own order: 00 00 80 3F gives
    // 0x3F800000, which is 1.0.
    uint32_t u = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
                 static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
    std::memcpy(&out[i], &u, 4);
    // A style that is not a number makes a network speak silence.
    if (!std::isfinite(out[i]))
      return R::fail(fmt::format("{} is not a Kokoro voice file (it holds values that are not numbers)", path));
  }
  return out;
}

std::vector<g2p::Phonemized> text_chunks(std::string_view input) {
  std::vector<g2p::Phonemized> out;
  for (const auto& sentence : g2p::sentences(input)) {
    g2p::Phonemized p = g2p::phonemize(sentence);
    // A sentence can be non-empty and still give no phonemes.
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
    // The word list is empty, so speech made from a phoneme argument carries no word times.
    for (auto& p : g2p::split_long(g2p::Phonemized{t, {}}, kMaxChunkChars)) out.push_back(std::move(p));
  };
  std::u32string s = text::decode(phonemes);
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool stop = s[i] == '.' || s[i] == '!' || s[i] == '?';
    // A mark inside a run is not a cut: "a.b" stays whole, while "a. b" gives "a." and "b", the
    // leading space being trimmed by take().
    if (stop && (i + 1 == s.size() || s[i + 1] == ' ')) {
      take(std::u32string_view(s).substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  // The rest after the last cut, which may lack a closing mark; take() drops it when blank.
  take(std::u32string_view(s).substr(start));
  return out;
}

std::vector<WordSamples> word_samples(const std::vector<g2p::WordSpan>& words, std::span<const std::size_t> positions,
                                      std::span<const float> durations, std::size_t sample_count) {
  std::vector<WordSamples> out;
  double total = 0;
  // cum[j] is the sum of the durations before id j, so id j lasts from cum[j] to cum[j + 1].
  std::vector<double> cum(durations.size() + 1, 0.0);
  for (std::size_t j = 0; j < durations.size(); ++j) {
    // std::max returns its first argument when that is not a number, so the isnan check after it
    // is still needed.
    double d = std::max(static_cast<double>(durations[j]), 0.0);
    if (std::isnan(d)) d = 0;
    total += d;
    cum[j + 1] = cum[j] + d;
  }
  // Without a positive total the scale below would divide by zero.
  if (sample_count == 0 || !(total > 0)) return out;
  double scale = static_cast<double>(sample_count) / total;
  // Turns an id index into a sample index. Both clamps keep the result inside the audio even when
  // there are fewer durations than ids.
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
    // Ids are shifted by one because of the leading pad, and a word ends where the id after its
    // last one begins. With durations 1, 2, 3, 2 over 4800 samples the scale is 600; a word on
    // tokens 0 and 1 runs from at(1) = 600 to at(3) = 3600.
    out.push_back({w.text, at(*first + 1), at(*last + 2)});
  }
  return out;
}

JobResult<protocol::TtsResult> run(const protocol::TtsArgs& args, const JobCtx& ctx) {
  using R = JobResult<protocol::TtsResult>;
  auto started = std::chrono::steady_clock::now();

  if (auto fault = wav::output_fault(args.out)) return R::fail(fail(*fault));
  float speed = args.speed.value_or(1.0f);
  // Written as a negated range so that a value that is not a number is refused too.
  if (!(speed >= 0.5f && speed <= 2.0f))
    return R::fail(fail(fmt::format("Speed {} is out of range (0.5 to 2)", dsp::number_text(speed))));

  std::string id(dsp::json_clean::trim(args.voice));
  // "local:af_heart" and "af_heart" name the same voice.
  if (id.rfind("local:", 0) == 0) id.erase(0, 6);
  if (!voice_id_ok(id)) return R::fail(fail(fmt::format("'{}' is not a Kokoro voice id (e.g. af_heart)", id)));

  // Blank phonemes count as absent, and the text is spoken instead. With real phonemes no English
  // conversion takes place, so the language check below is skipped.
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
    // cmu() answers nothing when the dictionary failed to load, so the failure is reported here
    // and not mistaken for unknown words.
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

  // The pauses are 5280 and 2880 samples.
  const auto long_pause = static_cast<std::size_t>(0.22f * static_cast<float>(kRate));
  const auto short_pause = static_cast<std::size_t>(0.12f * static_cast<float>(kRate));
  // What cannot fit is refused before any of it is spoken.
  const uint64_t most = wav::Writer::max_frames(1);
  auto too_long = [&](std::string_view how, uint64_t samples) {
    return fail(fmt::format("Cannot write {}: the text makes {} {:.1f} hours of speech, more than a WAV file holds "
                            "({:.1f} hours)",
                            args.out, how, hours(samples), hours(most)));
  };
  uint64_t all_tokens = 0;
  for (const auto& c : chunks) all_tokens += c.tokens.ids.size();
  // Gaps are counted at the shorter pause: 3 chunks with 100 tokens give 2 * 2880 + 60000 = 65760
  // samples. `chunks` is not empty here, so size() - 1 cannot wrap.
  const uint64_t least = static_cast<uint64_t>(chunks.size() - 1) * short_pause + all_tokens * kLeastSamplesPerToken;
  if (least > most) return R::fail(too_long("at least", least));

  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  // Asked before the folder and the file are created, so an unavailable runtime leaves nothing
  // behind.
  if (auto rt = separate::runtime::runtime(); !rt)
    return R::fail(fail(fmt::format("Zelvo Voice (local) is unavailable: {}", rt.error())));

  // The speech goes to its file chunk by chunk, so memory holds one chunk.
  const fs::path parent = fs::path(args.out).parent_path();
  // A bare file name has no parent, and there is no folder to make.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return R::fail(fail(fmt::format("Cannot create the folder {}: {}", parent.string(), ec.message())));
  }
  auto writer = wav::Writer::create(args.out, 1, kRate);
  if (!writer) return R::fail(fail(writer.error()));
  // From here on an early return removes the temporary file.
  Partial partial{writer->path()};
  ctx.progress("speaking", 0.0f);

  const std::size_t rows = voice->size() / 256;
  uint64_t written = 0;
  float peak = 0;
  // The callback can only return a string, so the details of a write error or an overlong text are
  // kept outside it and picked up after with_model() returns.
  std::optional<std::string> write_fault;
  std::optional<JobError> overlong;
  uint64_t tokens_done = 0;
  // Long enough for either pause; a short one uses the front part.
  const std::vector<float> silence(long_pause, 0.0f);
  std::vector<protocol::WordTiming> words;
  uint64_t inference_ms = 0;

  auto speak = [&](kokoro::Kokoro& k) -> Result<Ok> {
    std::vector<int64_t> ids;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if (ctx.cancelled()) return Result<Ok>::fail(std::string("cancelled"));
      const Chunk& chunk = chunks[c];
      const std::size_t n = chunk.tokens.ids.size();
      // Pad id 0 goes on both ends, so n tokens become n + 2 ids. word_samples() counts on this
      // when it shifts its indexes.
      ids.assign(1, 0);
      ids.insert(ids.end(), chunk.tokens.ids.begin(), chunk.tokens.ids.end());
      ids.push_back(0);
      // The row is chosen by the token count without pads. Counts past the table use the last row:
      // with 510 rows, 600 tokens take row 509.
      std::span<const float> style(voice->data() + 256 * std::min(n, rows - 1), 256);

      auto t0 = std::chrono::steady_clock::now();
      auto out = k.infer(ids, style, speed);
      inference_ms += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
      if (!out) return Result<Ok>::fail(out.error());
      const std::vector<float>& wave = out->waveform;

      float chunk_peak = 0;
      // A sample that is not a number loses the comparison and is ignored, so a chunk made only of
      // such samples keeps peak 0 and is left out below.
      for (float v : wave) chunk_peak = std::max(chunk_peak, std::fabs(v));
      if (chunk_peak > 0) {
        peak = std::max(peak, chunk_peak);
        // 2% of the chunk's own peak, so 0.01 for a peak of 0.5. When no sample exceeds the 0.0001
        // floor, the chunk is kept whole.
        const float threshold = std::max(0.02f * chunk_peak, 0.0001f);
        std::size_t begin = 0, end = wave.size();
        auto first = std::find_if(wave.begin(), wave.end(), [&](float v) { return std::fabs(v) > threshold; });
        if (first != wave.end()) {
          std::size_t f = static_cast<std::size_t>(first - wave.begin());
          std::size_t l = wave.size() - 1 -
                          static_cast<std::size_t>(std::find_if(wave.rbegin(), wave.rend(), [&](float v) {
                                                     return std::fabs(v) > threshold;
                                                   }) - wave.rbegin());
          // With 10000 samples, the first loud one at 1000 and the last at 8000, the kept range is
          // 280 to 8721, end excluded.
          begin = f < kEdge ? 0 : f - kEdge;
          end = std::min(wave.size(), l + 1 + kEdge);
        }
        // Depends on what has been written, not on the chunk number, so silent chunks at the start
        // do not cause a leading pause.
        const std::size_t pause =
            written == 0 ? 0 : (c > 0 && ends_sentence(chunks[c - 1].unit.phonemes) ? long_pause : short_pause);
        // The pace so far tells early what the whole text will make.
        const uint64_t after = written + pause + (end - begin);
        // If 100 of 400 tokens have made 60000 samples, the pace is 600 per token and the
        // projection is 60000 + 300 * 600 = 240000.
        const double per_token = static_cast<double>(after) / static_cast<double>(tokens_done + n);
        const double projected = static_cast<double>(after) + per_token * static_cast<double>(all_tokens - tokens_done - n);
        if (after > most || projected > static_cast<double>(most)) {
          overlong = too_long("about", static_cast<uint64_t>(projected));
          return Result<Ok>::fail(std::string("too long"));
        }
        auto put = [&](std::span<const float> part) {
          auto w = writer->write(part);
          if (!w) write_fault = w.error();
          return w.ok();
        };
        if (!put(std::span(silence).first(pause))) return Result<Ok>::fail(*write_fault);
        written += pause;
        if (out->durations) {
          // Taken after the pause is counted and before the speech is, so it is the file position
          // of the chunk's first kept sample.
          const std::size_t base = static_cast<std::size_t>(written);
          // Durations cover the untrimmed audio, hence wave.size() here; the trim is taken off in
          // the next lines.
          for (const auto& w : word_samples(chunk.unit.words, chunk.tokens.positions, *out->durations, wave.size())) {
            // With begin 280 and base 50000, a word starting at 1000 lands at 50720. Times inside
            // a trimmed end are moved to the nearest kept edge.
            std::size_t s = base + (w.start < begin ? 0 : std::min(w.start, end) - begin);
            std::size_t e = base + (w.end < begin ? 0 : std::min(w.end, end) - begin);
            e = std::max(e, s);
            // The end time comes before the start time in this initializer.
            words.push_back({static_cast<float>(e) / static_cast<float>(kRate),
                             static_cast<float>(s) / static_cast<float>(kRate), w.text});
          }
        }
        if (!put(std::span(wave).subspan(begin, end - begin))) return Result<Ok>::fail(*write_fault);
        written += end - begin;
      }
      // Silent chunks count as well, so the tokens still to come stay right for the projection.
      tokens_done += n;
      ctx.progress("speaking", static_cast<float>(c + 1) / static_cast<float>(chunks.size()));
    }
    return Ok{};
  };

  auto spoken = kokoro::with_model(*model, speak);
  if (!spoken) {
    // Cancellation is tested first: the callback's "cancelled" text would otherwise be reported as
    // a synthesis failure.
    if (ctx.cancelled()) return R::fail(JobError::cancelled());
    if (overlong) return R::fail(std::move(*overlong));
    if (write_fault) return R::fail(fail(fmt::format("Cannot write {}: {}", args.out, *write_fault)));
    return R::fail(fail(fmt::format("Speech synthesis failed: {}", spoken.error())));
  }
  if (ctx.cancelled()) return R::fail(JobError::cancelled());
  // Reached when the chunks all had peak 0, since such chunks write neither pause nor speech.
  if (written == 0)
    return R::fail(fail(fmt::format("Speech synthesis failed: {} gave only silence or values that are not numbers",
                                    *model)));

  ctx.progress("writing", -1.0f);
  if (auto f = writer->finish(); !f) return R::fail(fail(fmt::format("Cannot write {}: {}", args.out, f.error())));
  // The peak of the whole speech is known only now, and one gain for the full file keeps the
  // chunks' relative loudness. A peak of 1.2 gives a gain of 0.825.
  if (peak > 0.99f) {
    if (auto f = scale_file(partial.path, written, 0.99f / peak); !f)
      return R::fail(fail(fmt::format("Cannot write {}: {}", args.out, f.error())));
  }
  if (::rename(partial.path.c_str(), args.out.c_str()) != 0)
    return R::fail(fail(fmt::format("Cannot move the finished audio to {}: {}", args.out, std::strerror(errno))));
  // The file now belongs to the caller, so the destructor must have nothing left to remove.
  partial.path.clear();

  const double seconds = static_cast<double>(written) / kRate;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ctx.log("info", fmt::format("Kokoro ({}): {:.1f} s of speech in {:.1f} s (model load {} ms, inference {} ms, {} chunk(s))",
                              text::encode(text::decode(fs::path(*model).filename().string())), seconds, elapsed,
                              *spoken, inference_ms, chunks.size()));

  protocol::TtsResult result;
  result.path = args.out;
  // Includes the pauses between chunks.
  result.durationSec = static_cast<float>(written) / static_cast<float>(kRate);
  result.sampleRate = kRate;
  result.words = std::move(words);
  for (const auto& c : chunks) {
    if (!result.phonemes.empty()) result.phonemes += ' ';
    result.phonemes += c.unit.phonemes;
  }
  return result;
}

}  // namespace analyzer::tts
