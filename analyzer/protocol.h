#pragma once
// The job protocol: request records and their strict reader, answer and
// event lines, and the "data" records of each request kind.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "analyzer/result.h"

namespace analyzer::protocol {

// ---- requests -------------------------------------------------------------

// The default inference device of a separation.
std::string auto_device();

struct AnalyzeArgs {
  std::string path;
  bool sections = true;
  std::optional<std::string> beatModelDir;
  bool drums = false;
};

struct SeparateArgs {
  std::string path;
  std::string model;
  std::string modelDir;
  std::string outDir;
  std::string device = auto_device();
};

enum class TranscribeMode { Poly, Mono, Drums };
const char* mode_name(TranscribeMode m);

struct TranscribeArgs {
  std::string path;
  TranscribeMode mode = TranscribeMode::Poly;
  std::optional<std::string> modelDir;
  std::optional<float> onsetThreshold;
  std::optional<float> frameThreshold;
  std::optional<float> minNoteMs;
  std::optional<uint8_t> minKey;
  std::optional<uint8_t> maxKey;
};

struct FingerprintSegment {
  double startSec = 0;
  double endSec = 0;
};

struct FingerprintArgs {
  std::string path;
  std::optional<std::vector<FingerprintSegment>> segments;
  std::optional<bool> pitch;
  std::optional<float> highpassHz;
};

struct TtsArgs {
  std::string text;
  std::optional<std::string> phonemes;
  std::string voice;
  std::optional<float> speed;
  std::string out;
  std::string modelDir;
};

struct SingSegment {
  double srcStartSec = 0;
  double srcEndSec = 0;
  double outStartSec = 0;
  double durSec = 0;
  double midi = 0;
};

struct SingArgs {
  std::string path;
  std::string out;
  std::vector<SingSegment> segments;
  std::optional<float> vibrato;
  std::optional<float> glideMs;
};

struct SyllablesArgs {
  std::string path;
  std::optional<uint32_t> expected;
};

struct ExtractArgs {
  std::string path;
  std::string out;
};

struct CancelArgs {
  uint64_t target = 0;
};

struct Hello {};
struct Shutdown {};

// In the declared order of the commands.
using Command = std::variant<Hello, AnalyzeArgs, SeparateArgs, TranscribeArgs, FingerprintArgs, TtsArgs, SingArgs,
                             SyllablesArgs, ExtractArgs, CancelArgs, Shutdown>;

struct Request {
  uint64_t id = 0;
  Command cmd;
};

// Reads one trimmed request line. The error is the text that follows
// "Bad request: " in the answer.
Result<Request> read_request(std::string_view line);

// The id a bad request line is answered under: its "id" when the line is a
// JSON object whose "id" is an unsigned 64-bit integer, else 0.
uint64_t salvage_id(std::string_view line);

// ---- answers and events -----------------------------------------------------

struct Response {
  uint64_t id = 0;
  bool ok = false;
  std::shared_ptr<const nlohmann::json> data;  // present on every successful answer
  std::optional<std::string> message;          // present on every failed answer
  bool cancelled = false;

  static Response success(uint64_t id, nlohmann::json data);
  static Response failure(uint64_t id, std::string message);
  static Response cancelled_job(uint64_t id);
};

struct Event {
  enum class Kind { Progress, Log };
  Kind kind = Kind::Log;
  uint64_t id = 0;  // progress
  std::string stage;
  float fraction = 0;
  std::string level;  // log
  std::string message;

  static Event progress(uint64_t id, std::string stage, float fraction);
  static Event log(std::string level, std::string message);
};

// One protocol line (no line feed), or the encoder's error text.
Result<std::string> encode(const Response& r);
Result<std::string> encode(const Event& e);

// JSON string literal with only '"', '\\' and control characters escaped.
std::string quote(std::string_view s);

// ---- "data" records ---------------------------------------------------------

struct HelloResult {
  std::vector<std::string> devices;
  std::string version = "0.1.0";
};

struct Tempo {
  std::vector<float> alternatives;
  float bpm = 0;
  float confidence = 0;
};
struct Beats {
  uint32_t beatsPerBar = 4;
  std::vector<float> downbeats;
  std::vector<float> times;
};
struct Key {
  float confidence = 0;
  std::string mode;
  std::string name;
  std::string tonic;
};
struct Section {
  float endSec = 0;
  std::string label;
  float lufs = 0;
  float startSec = 0;
};
struct Stereo {
  float correlation = 0;
  float width = 0;
};
struct Energy {
  float hopSec = 0;
  std::vector<float> lufs;
};
enum class ChordQuality : uint8_t { Maj, Min, Dom7, Maj7, Min7, Dim, Sus, Power };
// "maj", "min", "7", "maj7", "m7", "dim", "sus" or "5".
const char* quality_name(ChordQuality q);
struct ChordSpan {
  float confidence = 0;
  float endSec = 0;
  ChordQuality quality = ChordQuality::Maj;
  uint8_t root = 0;
  float startSec = 0;
};
enum class DrumRole : uint8_t { Kick, Snare, Hat, OpenHat, Perc };
struct DrumHit {
  DrumRole role = DrumRole::Kick;
  float timeSec = 0;
  float vel = 0;
};

// A record that its owner writes itself (the shared level analysis and band
// energies write each 32-bit value through its own shortest form).
using Prewritten = std::shared_ptr<const nlohmann::json>;

struct AudioAnalysis {
  std::optional<Beats> beats;
  uint32_t channels = 0;
  std::vector<ChordSpan> chords;
  std::optional<std::vector<DrumHit>> drumHits;
  float durationSec = 0;
  Energy energy;
  std::vector<std::string> estimated;
  std::optional<Key> key;
  Prewritten levels;
  float onsetRate = 0;
  std::string path;
  std::optional<std::vector<float>> pitchProfile;
  uint32_t sampleRate = 0;
  std::vector<Section> sections;
  std::vector<std::string> sources;
  Stereo stereo;
  std::optional<float> swing;
  std::optional<Tempo> tempo;
};

struct Stem {
  std::string name;
  std::string path;
  float peakDb = 0;
  float rmsDb = 0;
};
struct StemsResult {
  std::string device;
  std::string model;
  float seconds = 0;
  std::vector<Stem> stems;
};

struct TranscribedNote {
  std::optional<float> cents;
  float durSec = 0;
  uint8_t key = 0;
  float startSec = 0;
  float vel = 0;
};
struct TranscriptionResult {
  std::vector<DrumHit> hits;
  TranscribeMode mode = TranscribeMode::Poly;
  std::vector<TranscribedNote> notes;
  std::string source;
};

struct SoundFingerprint {
  float attackMs = 0;
  Prewritten bands;
  float centroidHz = 0;
  float crestDb = 0;
  float decayMs = 0;
  std::optional<float> f0Hz;
  float flatness = 0;
  float harmonicity = 0;
  float lengthSec = 0;
  float peakDb = 0;
  float rmsDb = 0;
  float rolloffHz = 0;
  float sustain = 0;
  float width = 0;
};
struct FingerprintResult {
  std::vector<SoundFingerprint> segments;
  std::optional<SoundFingerprint> whole;
};

struct WordTiming {
  float endSec = 0;
  float startSec = 0;
  std::string text;
};
struct TtsResult {
  float durationSec = 0;
  std::string path;
  std::string phonemes;
  uint32_t sampleRate = 0;
  std::vector<WordTiming> words;
};

struct SungSegment {
  std::optional<float> f0Hz;
  float shiftSt = 0;
};
struct SingResult {
  float durationSec = 0;
  std::string path;
  std::vector<SungSegment> segments;
};

struct Syllable {
  float endSec = 0;
  float startSec = 0;
  bool voiced = false;
};
struct SyllablesResult {
  std::vector<Syllable> syllables;
};

struct ExtractResult {
  uint32_t channels = 0;
  uint64_t frames = 0;
  std::string path;
  uint32_t sampleRate = 0;
};

nlohmann::json to_json(const HelloResult& r);
nlohmann::json to_json(const AudioAnalysis& r);
nlohmann::json to_json(const StemsResult& r);
nlohmann::json to_json(const TranscriptionResult& r);
nlohmann::json to_json(const FingerprintResult& r);
nlohmann::json to_json(const TtsResult& r);
nlohmann::json to_json(const SingResult& r);
nlohmann::json to_json(const SyllablesResult& r);
nlohmann::json to_json(const ExtractResult& r);

}  // namespace analyzer::protocol
