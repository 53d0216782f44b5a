/*
 * Gathers the engine's shared state into one Frame and turns it into JSON text. A tick runs
 * begin_tick(), then build() if a frame is wanted, then end_tick(): the first takes the insert and
 * channel peaks and refreshes the private copy of the slot names, the second fills the remaining
 * fields and calls write_frame(). The names are compared and copied under a lock, while the cells
 * loaded here are relaxed atomics. Text goes through FrameText, a cursor over a string whose
 * memory is reused from frame to frame. Cadence works out wake times and Spectrum turns samples
 * into band levels.
 */
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json_clean.h"
#include "engine/core/core.h"
#include "engine/io/telemetry.h"

namespace engine::telemetry {

namespace jc = dsp::json_clean;

namespace {

// A float-bit peak cell taken by exchange with 0; not finite reads as 0.
float take_frame_cell(std::atomic<std::uint32_t>& cell) {
  // Reading and clearing in one step means a peak stored between a separate load and store cannot
  // be lost. A second take before the next store gives 0, so a cell can serve only one reader.
  const float v = std::bit_cast<float>(cell.exchange(0, std::memory_order_relaxed));
  return std::isfinite(v) ? v : 0.0f;
}

// A frame is some 130 kB of numbers and ids, written 60 times a second: the
// writers below give the bytes of json_clean's append_f32, append_f64 and
// append_string, laid out in a stack buffer and appended once.

// The shortest text of a finite value in json_clean's layout: plain between
// 1e-4 and 1e15 with ".0" when integral there, an exponent outside that.
template <class T>
char* frame_number_text(char* p, T v) {
  // The value must be finite, since "inf" or "nan" would break the parse below. For example 150.0
  // prints as "1.5e+02", which gives digits "15", k = 2, exp10 = 2 and n = 3.
  char sci[48];
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  // "d.ddde±xx" into its digits and exponent.
  char digits[40];
  int k = 0;
  digits[k++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[k++] = *s++;
  }
  ++s;  // 'e'
  const bool negative_exp = *s++ == '-';
  int exp10 = 0;
  while (s < end) exp10 = exp10 * 10 + (*s++ - '0');
  if (negative_exp) exp10 = -exp10;
  const int n = exp10 + 1;  // value = 0.digits × 10^n
  // A negative zero has already written its sign, so it comes out as "-0.0".
  if (k == 1 && digits[0] == '0') {
    std::memcpy(p, "0.0", 3);
    return p + 3;
  }
  // All digits lie left of the point: 150.0 has k = 2 and n = 3, so one zero pads "15" before ".0"
  // is added.
  if (k <= n && n <= 15) {
    std::memcpy(p, digits, static_cast<std::size_t>(k));
    p += k;
    std::memset(p, '0', static_cast<std::size_t>(n - k));
    p += n - k;
    *p++ = '.';
    *p++ = '0';
  } else if (0 < n && n <= 15) {
    // The point falls inside the digits: 12.5 has digits "125" and n = 2, so "12" goes before it
    // and "5" after.
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    *p++ = '.';
    std::memcpy(p, digits + n, static_cast<std::size_t>(k - n));
    p += k - n;
  } else if (-4 < n && n <= 0) {
    *p++ = '0';
    *p++ = '.';
    // Zeros between the point and the first digit: 0.05 has n = -1 and gets one.
    std::memset(p, '0', static_cast<std::size_t>(-n));
    p += -n;
    std::memcpy(p, digits, static_cast<std::size_t>(k));
    p += k;
  } else {
    *p++ = digits[0];
    // A single digit takes no point: 1e15 has n = 16 and becomes "1e+15".
    if (k > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(k - 1));
      p += k - 1;
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    const int a = exp10 < 0 ? -exp10 : exp10;
    // The exponent has at least two digits, so 1e-5 becomes "1e-05".
    if (a < 10) *p++ = '0';
    p = std::to_chars(p, p + 8, a).ptr;
  }
  return p;
}

// The frame's text, written at a cursor into the reused string: appends
// check room once and copy, with no per-append bookkeeping of the string.
class FrameText {
 public:
  explicit FrameText(std::string& s) : s_(s) {
    // Sizing the string to the memory it already holds lets a later frame of similar length be
    // written without reallocating. Until the destructor runs, the string's size also covers bytes
    // not yet written.
    s_.resize(std::max<std::size_t>(s_.capacity(), 4096));
    p_ = s_.data();
    end_ = p_ + s_.size();
  }
  // Cuts the string to the written length, so it may be read as text only once the FrameText is
  // gone.
  ~FrameText() { s_.resize(static_cast<std::size_t>(p_ - s_.data())); }
  FrameText(const FrameText&) = delete;
  FrameText& operator=(const FrameText&) = delete;

  // Where to write n more bytes; advance_to() past what was written.
  char* room(std::size_t n) {
    // The returned pointer holds only until the next append, since growing may move the buffer.
    if (static_cast<std::size_t>(end_ - p_) < n) grow(n);
    return p_;
  }
  void advance_to(char* p) { p_ = p; }
  FrameText& operator+=(char c) {
    if (p_ == end_) grow(1);
    *p_++ = c;
    return *this;
  }
  FrameText& operator+=(std::string_view v) {
    std::memcpy(room(v.size()), v.data(), v.size());
    p_ += v.size();
    return *this;
  }
  // Needs at least one character written before it.
  char back() const { return p_[-1]; }

  // The text of the last 32-bit value written: frames repeat values a lot
  // (silent meters, equal reductions), and a compare is far cheaper than
  // the shortest-digits search.
  std::uint32_t last_bits = 0;
  std::size_t last_len = 0;  // 0 before the first
  char last_text[48];

 private:
  // Doubling keeps repeated copying low, and used + n covers one append larger than that. The
  // resize can move the characters, so the cursor is kept as an offset and both pointers are
  // rebuilt.
  [[gnu::noinline]] void grow(std::size_t n) {
    const auto used = static_cast<std::size_t>(p_ - s_.data());
    s_.resize(std::max(2 * s_.size(), used + n));
    p_ = s_.data() + used;
    end_ = s_.data() + s_.size();
  }
  std::string& s_;
  char* p_;
  char* end_;
};

// JSON has no NaN or infinity, hence null. A double has at most 17 significant digits, so sign,
// digits, point and exponent take at most 24 of the 64 bytes.
template <class T>
void frame_number(FrameText& out, T v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  out.advance_to(frame_number_text(out.room(64), v));
}

// The largest 64-bit value has 20 digits, so to_chars cannot run out of the 24 bytes.
void frame_u64(FrameText& out, std::uint64_t v) {
  char* p = out.room(24);
  out.advance_to(std::to_chars(p, p + 24, v).ptr);
}

void frame_f32(FrameText& out, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  // last_bits starts at 0, which is also the bit pattern of 0.0f, so without the length test a
  // first value of 0.0 would write nothing. Comparing bits keeps -0.0 apart from 0.0 and lets a
  // repeated NaN match itself.
  if (out.last_len == 0 || bits != out.last_bits) {
    char* p = out.last_text;
    if (std::isfinite(v)) {
      p = frame_number_text(p, v);
    } else {
      std::memcpy(p, "null", 4);
      p += 4;
    }
    out.last_bits = bits;
    out.last_len = static_cast<std::size_t>(p - out.last_text);
  }
  out += std::string_view(out.last_text, out.last_len);
}
void frame_f64(FrameText& out, double v) { frame_number(out, v); }

// True when some byte of the 8 at p is a control character, non-ASCII, '"'
// or '\\', i.e. needs the escaper; exact, eight bytes per step.
bool needs_escape8(const char* p) {
  // Each constant repeats one byte eight times, and the same test runs on each byte, so the
  // machine's byte order does not matter.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const auto has_zero = [&](std::uint64_t y) { return (y - kOnes) & ~y & kHigh; };
  // Subtracting 0x20 from every byte sets the high bit where a byte was smaller, and ~x drops
  // bytes that had it set already. A borrow starts only at a byte that is itself a hit, so it may
  // mark a wrong neighbour but cannot change the yes or no. XOR with a repeated character turns a
  // match into a zero byte, which has_zero finds.
  return ((x | ((x - 0x20 * kOnes) & ~x)) & kHigh) != 0 || has_zero(x ^ ('"' * kOnes)) != 0 ||
         has_zero(x ^ ('\\' * kOnes)) != 0;
}

// Ids are plain ASCII nearly always; anything else goes through the full
// escaper.
void frame_string(FrameText& out, std::string_view s) {
  bool plain = true;
  // With 11 bytes the steps read from offsets 0 and 3, so the tail is covered without reading past
  // the end. Shorter strings take the byte loop because size() - 8 would wrap.
  if (s.size() >= 8) {
    // Eight bytes a step, the last step overlapping the one before.
    for (std::size_t i = 0; plain && i < s.size(); i += 8) plain = !needs_escape8(s.data() + std::min(i, s.size() - 8));
  } else {
    for (const char ch : s) {
      const auto c = static_cast<unsigned char>(ch);
      plain = plain && c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    }
  }
  if (!plain) {
    // The escaper appends to a std::string, and the frame's own string cannot serve because its
    // size runs past the cursor.
    std::string escaped;
    jc::append_string(escaped, s);
    out += escaped;
    return;
  }
  char* p = out.room(s.size() + 2);
  *p++ = '"';
  std::memcpy(p, s.data(), s.size());
  p += s.size();
  *p++ = '"';
  out.advance_to(p);
}

// Writes `"key":` after a comma unless the object has just opened.
void frame_key(FrameText& out, std::string_view key) {
  // No value ends in '{', so finding one means that the object is still empty. Keys are written
  // unescaped and must be plain literals.
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void frame_bool(FrameText& out, bool v) { out += v ? "true" : "false"; }

void frame_floats(FrameText& out, std::span<const float> v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    frame_f32(out, v[i]);
  }
  out += ']';
}

void frame_opt_f32(FrameText& out, const std::optional<float>& v) {
  if (v) frame_f32(out, *v);
  else out += "null";
}

// An object keyed by id, in the map's (byte) order.
template <class Map, class Write>
void frame_object(FrameText& out, const Map& m, Write&& write) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    frame_string(out, k);
    out += ':';
    write(v);
  }
  out += '}';
}

// The five numbers keep their keys and become null when absent, while the two arrays drop their
// keys.
void frame_scope(FrameText& out, const dsp::scope::ScopeData& d) {
  out += '{';
  frame_key(out, "lufsM");
  frame_opt_f32(out, d.lufsM);
  frame_key(out, "lufsS");
  frame_opt_f32(out, d.lufsS);
  frame_key(out, "lufsI");
  frame_opt_f32(out, d.lufsI);
  frame_key(out, "truePeak");
  frame_opt_f32(out, d.truePeak);
  frame_key(out, "correlation");
  frame_opt_f32(out, d.correlation);
  if (d.spectrum) {
    frame_key(out, "spectrum");
    frame_floats(out, *d.spectrum);
  }
  if (d.scope) {
    frame_key(out, "scope");
    frame_floats(out, *d.scope);
  }
  out += '}';
}

// Indices of the pairs of a slot table whose slot is below `cells`, ordered
// by id; of pairs with one id only the last in table order.
std::vector<std::uint32_t> frame_order(const compile::SlotNames& table, std::size_t cells) {
  // Slots out of range go first, so such a pair cannot displace a usable earlier pair with the
  // same id.
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    if (table[i].first < cells) order.push_back(i);
  }
  // The stable sort keeps equal ids in table order, so the last of each run is the one to keep.
  // Ids b, a, b at indices 0, 1, 2 sort to 1, 0, 2, and the result is 1, 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return table[a].second < table[b].second; });
  std::vector<std::uint32_t> last;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && table[order[i]].second == table[order[i + 1]].second) continue;
    last.push_back(order[i]);
  }
  return last;
}

// Decides whether begin_tick() copies the names. A table not compared here could change without
// the copy or its orders following.
bool same_frame_names(const compile::Names& a, const compile::Names& b) {
  return a.inserts == b.inserts && a.channels == b.channels && a.patterns == b.patterns && a.effects == b.effects &&
         a.launch.tracks == b.launch.tracks && a.launch.clips == b.launch.clips;
}

void frame_launcher(FrameText& out, const launcher::LauncherTel& l) {
  auto text = [&](const std::string& v) { frame_string(out, v); };
  out += '{';
  frame_key(out, "playing");
  frame_object(out, l.playing, text);
  frame_key(out, "queued");
  frame_object(out, l.queued, text);
  frame_key(out, "progress");
  frame_object(out, l.progress, [&](float v) { frame_f32(out, v); });
  frame_key(out, "overridden");
  out += '[';
  for (std::size_t i = 0; i < l.overridden.size(); ++i) {
    if (i) out += ',';
    text(l.overridden[i]);
  }
  out += ']';
  frame_key(out, "recording");
  frame_bool(out, l.recording);
  out += '}';
}

}  // namespace

void write_frame(const Frame& f, std::string& text) {
  text.clear();
  FrameText out(text);
  // The object opens with a member in place, so every frame_key() call at this level writes its
  // comma.
  out += "{\"t\":\"frame\"";
  frame_key(out, "playing");
  frame_bool(out, f.playing);
  frame_key(out, "tick");
  frame_f64(out, f.tick);
  frame_key(out, "sec");
  frame_f64(out, f.sec);
  frame_key(out, "bpm");
  frame_f64(out, f.bpm);
  frame_key(out, "mode");
  out += f.song ? "\"song\"" : "\"pattern\"";
  frame_key(out, "patternId");
  if (f.pattern_id) frame_string(out, *f.pattern_id);
  else out += "null";
  frame_key(out, "clockMs");
  frame_f64(out, f.clock_ms);
  frame_key(out, "meters");
  frame_object(out, f.meters, [&](const std::array<float, 2>& v) { frame_floats(out, v); });
  frame_key(out, "channels");
  frame_object(out, f.channels, [&](float v) { frame_f32(out, v); });
  if (f.spectrum) {
    frame_key(out, "spectrum");
    frame_floats(out, *f.spectrum);
  }
  frame_key(out, "cpu");
  frame_f32(out, f.cpu);
  frame_key(out, "xruns");
  frame_u64(out, f.xruns);
  frame_key(out, "appliedVersion");
  frame_u64(out, f.applied_version);
  frame_key(out, "midiIn");
  frame_u64(out, f.midi_in);
  // Any state other than 1 or 2 leaves the key out.
  if (f.rec == 1 || f.rec == 2) {
    frame_key(out, "rec");
    out += f.rec == 1 ? "\"countIn\"" : "\"recording\"";
  }
  if (f.count_in) {
    frame_key(out, "countIn");
    frame_u64(out, *f.count_in);
  }
  if (f.input_peak) {
    frame_key(out, "inputPeak");
    frame_floats(out, *f.input_peak);
  }
  if (f.monitor_peak) {
    frame_key(out, "monitorPeak");
    frame_f32(out, *f.monitor_peak);
  }
  if (f.launcher) {
    frame_key(out, "launcher");
    frame_launcher(out, *f.launcher);
  }
  if (f.sync) {
    frame_key(out, "sync");
    out += '{';
    frame_key(out, "bpm");
    frame_f64(out, f.sync->bpm);
    frame_key(out, "running");
    frame_bool(out, f.sync->running);
    frame_key(out, "locked");
    frame_bool(out, f.sync->locked);
    out += '}';
  }
  if (!f.gr.empty()) {
    frame_key(out, "gr");
    frame_object(out, f.gr, [&](float v) { frame_f32(out, v); });
  }
  if (f.scopes) {
    frame_key(out, "scopes");
    frame_object(out, *f.scopes, [&](const dsp::scope::ScopeData& d) { frame_scope(out, d); });
  }
  out += '}';
}

std::optional<Cadence::Clock::time_point> Cadence::next(Clock::time_point now) {
  // With a deadline of 100 ms and now at 105, the result is 116. With now at 120 the tick is late:
  // the deadline becomes 120, nothing is returned, and the next call aims for 136.
  deadline += kPeriod;
  if (now < deadline) return deadline;
  deadline = now;
  return std::nullopt;
}

// A Hann window, 0 at i = 0 and 1 at i = 1024. Dividing by 2048 rather than 2047 makes it periodic
// over the transform length.
Spectrum::Spectrum() : ring_(kSize, 0.0f), window_(kSize), work_(kSize), fft_(kSize) {
  for (std::size_t i = 0; i < kSize; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f * (1.0f / 2048.0f));
  }
}

void Spectrum::write(float sample) {
  // One NaN left in the ring would spread to every bin of the transform until it was overwritten.
  ring_[pos_] = std::isfinite(sample) ? sample : 0.0f;
  // The mask wraps the index because kSize is a power of two. Afterwards pos_ points at the oldest
  // sample, where compute() starts reading.
  pos_ = (pos_ + 1) & (kSize - 1);
}

std::vector<float> Spectrum::compute(float sample_rate) {
  for (std::size_t t = 0; t < kSize; ++t) work_[t] = {window_[t] * ring_[(pos_ + t) & (kSize - 1)], 0.0f};
  fft_.transform(work_, work_);
  std::vector<float> mag(kSize / 2 + 1);
  // Real input mirrors the upper half, so bins 0 to 1024 are enough. The window sums to 1024 and a
  // sine splits between two mirrored bins, so amplitude 1 centred on a bin measures 512 and scales
  // to 1, or 0 dB.
  for (std::size_t k = 0; k < mag.size(); ++k) mag[k] = std::hypot(work_[k].real(), work_[k].imag()) * (1.0f / 512.0f);
  const float bw = sample_rate * (1.0f / 2048.0f);
  std::vector<float> out(kBands);
  for (std::size_t i = 0; i < kBands; ++i) {
    // Band edges are evenly spaced in pitch: band 0 starts at 20 Hz, band 32 at about 632 Hz, and
    // band 63 ends at 20 kHz.
    const float f_lo = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 64.0f);
    const float f_hi = 20.0f * std::pow(1000.0f, static_cast<float>(i + 1) / 64.0f);
    const auto lo = static_cast<std::int64_t>(std::ceil(f_lo / bw));
    // Bin 1024 is half the sample rate, which lies below 20 kHz at low rates, so the upper bin is
    // capped there.
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(f_hi / bw)), 1024);
    float v = 0.0f;
    if (lo <= hi) {
      for (std::int64_t k = lo; k <= hi; ++k) v = std::max(v, mag[static_cast<std::size_t>(k)]);
    } else {
      // A narrow low band may contain no bin. At 48 kHz bins are 23.4 Hz apart and band 0 spans 20
      // to 22.3 Hz, so x is about 0.90 and the level blends 10% of bin 0 with 90% of bin 1. Bands
      // above half the sample rate also land here; the caps then make both reads use bin 1024.
      const float x = std::min(std::sqrt(f_lo * f_hi) / bw, 1024.0f);
      const auto i0 = static_cast<std::size_t>(std::floor(x));
      const float f = x - static_cast<float>(i0);
      v = mag[i0] * (1.0f - f) + f * mag[std::min<std::size_t>(i0, 1023) + 1];
    }
    // The floor keeps log10 away from zero; silence gives -180 dB, which the clamp raises to -120.
    const float level = 20.0f * std::log10(std::max(v, 1e-9f));
    out[i] = std::clamp(level, -120.0f, 6.0f);
  }
  return out;
}

Frames::Frames(std::shared_ptr<core::Shared> shared, std::shared_ptr<compile::SharedNames> names,
               rt::Consumer<float> scope)
    : shared_(std::move(shared)), names_(std::move(names)), scope_(std::move(scope)) {
  text_.reserve(128);
}

void Frames::begin_tick() {
  // The flag alternates, so the spectrum is due on every second tick. build() reads the value
  // latched here.
  spectrum_tick_ = toggle_;
  toggle_ = !toggle_;
  if (scope_) {
    float s;
    while (scope_.try_pop(s)) spectrum_.write(s);
  }
  bool changed = false;
  {
    // The lock covers only the compare and a possible copy; everything after it works on copy_.
    std::lock_guard lock(names_->mu);
    if (!same_frame_names(names_->names, copy_)) {
      // The ids in frame_ are views into copy_'s strings, so this invalidates them. Meters and
      // channels are refilled below, and build() refills the reductions before writing them.
      copy_ = names_->names;
      changed = true;
    }
  }
  core::Shared& s = *shared_;
  // The orders hold indices into copy_ and must be rebuilt with it. Value entries of out-of-range
  // slots are not set, but the orders leave those pairs out, so they are not read.
  if (changed) {
    insert_order_ = frame_order(copy_.inserts, s.insert_peaks.size());
    channel_order_ = frame_order(copy_.channels, s.channel_peaks.size());
    effect_order_ = frame_order(copy_.effects, meters::MeterShared::kSlots);
    insert_values_.resize(copy_.inserts.size());
    channel_values_.resize(copy_.channels.size());
    effect_values_.resize(copy_.effects.size());
  }
  // Every named cell is taken, also those of an id that a later pair names
  // again.
  for (std::size_t i = 0; i < copy_.inserts.size(); ++i) {
    const std::uint32_t slot = copy_.inserts[i].first;
    if (slot >= s.insert_peaks.size()) continue;
    insert_values_[i] = {take_frame_cell(s.insert_peaks[slot][0]), take_frame_cell(s.insert_peaks[slot][1])};
  }
  for (std::size_t i = 0; i < copy_.channels.size(); ++i) {
    const std::uint32_t slot = copy_.channels[i].first;
    if (slot >= s.channel_peaks.size()) continue;
    // Channel peaks are limited to 0..1 here, whereas insert peaks pass through unclamped.
    channel_values_[i] = std::clamp(take_frame_cell(s.channel_peaks[slot]), 0.0f, 1.0f);
  }
  frame_.meters.clear();
  for (std::uint32_t i : insert_order_) frame_.meters.emplace_back(copy_.inserts[i].second, insert_values_[i]);
  frame_.channels.clear();
  for (std::uint32_t i : channel_order_) frame_.channels.emplace_back(copy_.channels[i].second, channel_values_[i]);
}

// Relies on begin_tick() having run in the same tick, for the names, the meters and the spectrum
// flag.
std::string_view Frames::build(double clock_ms) {
  core::Shared& s = *shared_;
  Frame& f = frame_;
  auto finite_or_0 = [](double v) { return std::isfinite(v) ? v : 0.0; };
  f.playing = s.playing.load(std::memory_order_relaxed);
  f.tick = finite_or_0(s.position.load(std::memory_order_relaxed));
  f.sec = finite_or_0(s.position_sec.load(std::memory_order_relaxed));
  f.bpm = finite_or_0(s.bpm.load(std::memory_order_relaxed));
  f.song = s.song_mode.load(std::memory_order_relaxed);
  f.pattern_id.reset();
  const std::uint32_t pattern = s.pattern.load(std::memory_order_relaxed);
  // 0xFFFFFFFF counts as no pattern. In song mode, or when no name has the slot, the id stays
  // absent and is written as null.
  if (!f.song && pattern != 0xFFFFFFFFu) {
    for (const auto& [slot, id] : copy_.patterns) {
      if (slot == pattern) {
        f.pattern_id = id;
        break;
      }
    }
  }

  // A rate below 8000, including 0, is raised to it, so the bin width that compute() divides by
  // cannot be zero.
  const std::uint32_t rate = std::max<std::uint32_t>(s.device_rate.load(std::memory_order_relaxed), 8000);
  // The start flag is true when playback runs now but did not at the last end_tick(). Skipping
  // end_tick() would leave prev_playing_ stale and could repeat the flag.
  f.scopes = watcher_.update(s.meters, copy_.effects, rate, f.playing && !prev_playing_, spectrum_tick_);
  f.clock_ms = clock_ms;
  f.spectrum.reset();
  if (spectrum_tick_) f.spectrum = spectrum_.compute(static_cast<float>(rate));

  const float cpu = s.dsp_load.load(std::memory_order_relaxed);
  // The clamp alone would let a NaN through; infinity also becomes 0 rather than 1.
  f.cpu = std::isfinite(cpu) ? std::clamp(cpu, 0.0f, 1.0f) : 0.0f;
  f.xruns = s.xruns.load(std::memory_order_relaxed);
  f.applied_version = s.applied_version.load(std::memory_order_relaxed);
  record::LiveShared& live = *s.live;
  f.midi_in = live.midi_received.load(std::memory_order_relaxed);
  f.rec = live.state.load(std::memory_order_relaxed);
  f.count_in.reset();
  if (f.rec == 1) f.count_in = live.count_in.load(std::memory_order_relaxed);
  f.input_peak.reset();
  // An absent value means the input is closed, whereas an open but silent input writes two zeros.
  if (live.input_open.load(std::memory_order_relaxed)) {
    f.input_peak = std::array<float, 2>{take_frame_cell(live.input_peak_l), take_frame_cell(live.input_peak_r)};
  }
  f.monitor_peak.reset();
  if (live.monitoring.load(std::memory_order_relaxed)) f.monitor_peak = take_frame_cell(live.monitor_peak);

  f.launcher = launcher::telemetry(s.launch, copy_.launch);

  const clock::ClockShared& clk = *s.clock;
  f.sync.reset();
  if (clk.follow.load(std::memory_order_relaxed)) {
    const double t = clk.tempo.load(std::memory_order_relaxed);
    // The tempo is rounded to two decimals, so 120.004 becomes 120.0. A tempo that is zero,
    // negative or not finite becomes NaN, which the writer turns into null.
    f.sync = SyncTel{std::isfinite(t) && t > 0.0 ? std::round(t * 100.0) / 100.0 : std::nan(""),
                     clk.running.load(std::memory_order_relaxed), clk.locked.load(std::memory_order_relaxed)};
  }

  for (std::size_t i = 0; i < copy_.effects.size(); ++i) {
    const std::uint32_t slot = copy_.effects[i].first;
    if (slot >= meters::MeterShared::kSlots) continue;
    // Rounding to tenths comes before the test below, so 3.26 is sent as 3.3 while 0.04 becomes 0
    // and is left out. These cells are taken only when a frame is built, unlike the insert and
    // channel peaks.
    effect_values_[i] = std::round(take_frame_cell(s.meters.gain_reduction[slot]) * 10.0f) / 10.0f;
  }
  f.gr.clear();
  for (std::uint32_t i : effect_order_) {
    if (effect_values_[i] > 0.0f) f.gr.emplace_back(copy_.effects[i].second, effect_values_[i]);
  }

  write_frame(f, text_);
  return text_;
}

}  // namespace engine::telemetry
