#include <algorithm>
#include <bit>
#include <cmath>

#include "base/json_clean.h"
#include "engine/core/core.h"
#include "engine/io/telemetry.h"

namespace engine::telemetry {

namespace jc = dsp::json_clean;

namespace {

// A float-bit peak cell taken by exchange with 0; not finite reads as 0.
float take_frame_cell(std::atomic<std::uint32_t>& cell) {
  const float v = std::bit_cast<float>(cell.exchange(0, std::memory_order_relaxed));
  return std::isfinite(v) ? v : 0.0f;
}

// Writes `"key":` after a comma unless the object has just opened.
void frame_key(std::string& out, std::string_view key) {
  if (out.back() != '{') out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void frame_bool(std::string& out, bool v) { out += v ? "true" : "false"; }

void frame_floats(std::string& out, std::span<const float> v) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    jc::append_f32(out, v[i]);
  }
  out += ']';
}

void frame_opt_f32(std::string& out, const std::optional<float>& v) {
  if (v) jc::append_f32(out, *v);
  else out += "null";
}

// An object keyed by id, in the map's (byte) order.
template <class Map, class Write>
void frame_object(std::string& out, const Map& m, Write&& write) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    jc::append_string(out, k);
    out += ':';
    write(v);
  }
  out += '}';
}

void frame_scope(std::string& out, const dsp::scope::ScopeData& d) {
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
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    if (table[i].first < cells) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return table[a].second < table[b].second; });
  std::vector<std::uint32_t> last;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && table[order[i]].second == table[order[i + 1]].second) continue;
    last.push_back(order[i]);
  }
  return last;
}

bool same_frame_names(const compile::Names& a, const compile::Names& b) {
  return a.inserts == b.inserts && a.channels == b.channels && a.patterns == b.patterns && a.effects == b.effects &&
         a.launch.tracks == b.launch.tracks && a.launch.clips == b.launch.clips;
}

void frame_launcher(std::string& out, const launcher::LauncherTel& l) {
  auto text = [&](const std::string& v) { jc::append_string(out, v); };
  out += '{';
  frame_key(out, "playing");
  frame_object(out, l.playing, text);
  frame_key(out, "queued");
  frame_object(out, l.queued, text);
  frame_key(out, "progress");
  frame_object(out, l.progress, [&](float v) { jc::append_f32(out, v); });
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

void write_frame(const Frame& f, std::string& out) {
  out.clear();
  out += "{\"t\":\"frame\"";
  frame_key(out, "playing");
  frame_bool(out, f.playing);
  frame_key(out, "tick");
  jc::append_f64(out, f.tick);
  frame_key(out, "sec");
  jc::append_f64(out, f.sec);
  frame_key(out, "bpm");
  jc::append_f64(out, f.bpm);
  frame_key(out, "mode");
  out += f.song ? "\"song\"" : "\"pattern\"";
  frame_key(out, "patternId");
  if (f.pattern_id) jc::append_string(out, *f.pattern_id);
  else out += "null";
  frame_key(out, "clockMs");
  jc::append_f64(out, f.clock_ms);
  frame_key(out, "meters");
  frame_object(out, f.meters, [&](const std::array<float, 2>& v) { frame_floats(out, v); });
  frame_key(out, "channels");
  frame_object(out, f.channels, [&](float v) { jc::append_f32(out, v); });
  if (f.spectrum) {
    frame_key(out, "spectrum");
    frame_floats(out, *f.spectrum);
  }
  frame_key(out, "cpu");
  jc::append_f32(out, f.cpu);
  frame_key(out, "xruns");
  jc::append_u64(out, f.xruns);
  frame_key(out, "appliedVersion");
  jc::append_u64(out, f.applied_version);
  frame_key(out, "midiIn");
  jc::append_u64(out, f.midi_in);
  if (f.rec == 1 || f.rec == 2) {
    frame_key(out, "rec");
    out += f.rec == 1 ? "\"countIn\"" : "\"recording\"";
  }
  if (f.count_in) {
    frame_key(out, "countIn");
    jc::append_u64(out, *f.count_in);
  }
  if (f.input_peak) {
    frame_key(out, "inputPeak");
    frame_floats(out, *f.input_peak);
  }
  if (f.monitor_peak) {
    frame_key(out, "monitorPeak");
    jc::append_f32(out, *f.monitor_peak);
  }
  if (f.launcher) {
    frame_key(out, "launcher");
    frame_launcher(out, *f.launcher);
  }
  if (f.sync) {
    frame_key(out, "sync");
    out += '{';
    frame_key(out, "bpm");
    jc::append_f64(out, f.sync->bpm);
    frame_key(out, "running");
    frame_bool(out, f.sync->running);
    frame_key(out, "locked");
    frame_bool(out, f.sync->locked);
    out += '}';
  }
  if (!f.gr.empty()) {
    frame_key(out, "gr");
    frame_object(out, f.gr, [&](float v) { jc::append_f32(out, v); });
  }
  if (f.scopes) {
    frame_key(out, "scopes");
    frame_object(out, *f.scopes, [&](const dsp::scope::ScopeData& d) { frame_scope(out, d); });
  }
  out += '}';
}

std::optional<Cadence::Clock::time_point> Cadence::next(Clock::time_point now) {
  deadline += kPeriod;
  if (now < deadline) return deadline;
  deadline = now;
  return std::nullopt;
}

Spectrum::Spectrum() : ring_(kSize, 0.0f), window_(kSize), work_(kSize), fft_(kSize) {
  for (std::size_t i = 0; i < kSize; ++i) {
    window_[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f * (1.0f / 2048.0f));
  }
}

void Spectrum::write(float sample) {
  ring_[pos_] = std::isfinite(sample) ? sample : 0.0f;
  pos_ = (pos_ + 1) & (kSize - 1);
}

std::vector<float> Spectrum::compute(float sample_rate) {
  for (std::size_t t = 0; t < kSize; ++t) work_[t] = {window_[t] * ring_[(pos_ + t) & (kSize - 1)], 0.0f};
  fft_.transform(work_, work_);
  std::vector<float> mag(kSize / 2 + 1);
  for (std::size_t k = 0; k < mag.size(); ++k) mag[k] = std::hypot(work_[k].real(), work_[k].imag()) * (1.0f / 512.0f);
  const float bw = sample_rate * (1.0f / 2048.0f);
  std::vector<float> out(kBands);
  for (std::size_t i = 0; i < kBands; ++i) {
    const float f_lo = 20.0f * std::pow(1000.0f, static_cast<float>(i) / 64.0f);
    const float f_hi = 20.0f * std::pow(1000.0f, static_cast<float>(i + 1) / 64.0f);
    const auto lo = static_cast<std::int64_t>(std::ceil(f_lo / bw));
    const auto hi = std::min<std::int64_t>(static_cast<std::int64_t>(std::floor(f_hi / bw)), 1024);
    float v = 0.0f;
    if (lo <= hi) {
      for (std::int64_t k = lo; k <= hi; ++k) v = std::max(v, mag[static_cast<std::size_t>(k)]);
    } else {
      const float x = std::min(std::sqrt(f_lo * f_hi) / bw, 1024.0f);
      const auto i0 = static_cast<std::size_t>(std::floor(x));
      const float f = x - static_cast<float>(i0);
      v = mag[i0] * (1.0f - f) + f * mag[std::min<std::size_t>(i0, 1023) + 1];
    }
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
  spectrum_tick_ = toggle_;
  toggle_ = !toggle_;
  if (scope_) {
    float s;
    while (scope_.try_pop(s)) spectrum_.write(s);
  }
  bool changed = false;
  {
    std::lock_guard lock(names_->mu);
    if (!same_frame_names(names_->names, copy_)) {
      copy_ = names_->names;
      changed = true;
    }
  }
  core::Shared& s = *shared_;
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
    channel_values_[i] = std::clamp(take_frame_cell(s.channel_peaks[slot]), 0.0f, 1.0f);
  }
  frame_.meters.clear();
  for (std::uint32_t i : insert_order_) frame_.meters.emplace_back(copy_.inserts[i].second, insert_values_[i]);
  frame_.channels.clear();
  for (std::uint32_t i : channel_order_) frame_.channels.emplace_back(copy_.channels[i].second, channel_values_[i]);
}

std::string_view Frames::build(double clock_ms) {
  core::Shared& s = *shared_;
  Frame& f = frame_;
  auto finite_or_0 = [](double v) { return std::isfinite(v) ? v : 0.0; };
  f.playing = s.playing.load(std::memory_order_relaxed);
  f.tick = finite_or_0(s.position.load(std::memory_order_relaxed));
  f.sec = finite_or_0(s.elapsed_sec.load(std::memory_order_relaxed));
  f.bpm = finite_or_0(s.bpm.load(std::memory_order_relaxed));
  f.song = s.song_mode.load(std::memory_order_relaxed);
  f.pattern_id.reset();
  const std::uint32_t pattern = s.pattern.load(std::memory_order_relaxed);
  if (!f.song && pattern != 0xFFFFFFFFu) {
    for (const auto& [slot, id] : copy_.patterns) {
      if (slot == pattern) {
        f.pattern_id = id;
        break;
      }
    }
  }

  const std::uint32_t rate = std::max<std::uint32_t>(s.device_rate.load(std::memory_order_relaxed), 8000);
  f.scopes = watcher_.update(s.meters, copy_.effects, rate, f.playing && !prev_playing_, spectrum_tick_);
  f.clock_ms = clock_ms;
  f.spectrum.reset();
  if (spectrum_tick_) f.spectrum = spectrum_.compute(static_cast<float>(rate));

  const float cpu = s.dsp_load.load(std::memory_order_relaxed);
  f.cpu = std::isfinite(cpu) ? std::clamp(cpu, 0.0f, 1.0f) : 0.0f;
  f.xruns = s.xruns.load(std::memory_order_relaxed);
  f.applied_version = s.applied_version.load(std::memory_order_relaxed);
  record::LiveShared& live = *s.live;
  f.midi_in = live.midi_received.load(std::memory_order_relaxed);
  f.rec = live.state.load(std::memory_order_relaxed);
  f.count_in.reset();
  if (f.rec == 1) f.count_in = live.count_in.load(std::memory_order_relaxed);
  f.input_peak.reset();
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
    f.sync = SyncTel{std::isfinite(t) && t > 0.0 ? std::round(t * 100.0) / 100.0 : std::nan(""),
                     clk.running.load(std::memory_order_relaxed), clk.locked.load(std::memory_order_relaxed)};
  }

  for (std::size_t i = 0; i < copy_.effects.size(); ++i) {
    const std::uint32_t slot = copy_.effects[i].first;
    if (slot >= meters::MeterShared::kSlots) continue;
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
