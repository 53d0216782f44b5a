/*
 * The probes turn calls into evidence: each keeps a bounded log, stamped with the count of process
 * calls so far, and renders audio that can be predicted frame by frame. On the instrument, note
 * calls only queue frame marks, which process later turns into impulses or a sine, sends through
 * the delay line and mixes into the output. The effect works in place on its input, applying gain,
 * tail, delay and NaN in that order. Vectors get their full size in the constructors, and the
 * calls that follow stay within it. Nothing here locks, so logs should be read while no other
 * thread drives the probe.
 */
#include "support/probes.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace probe {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kMaxMarks = 256;
}  // namespace

// ---- instrument ----

Instrument::Instrument(InstrumentOptions o) : opt_(o) {
  // The delay lines take their length here once. Changing latency later through options() alters
  // the reported figure and the tail count, but not the real delay.
  calls_.reserve(opt_.capacity);
  starts_.reserve(kMaxMarks);
  stops_.reserve(kMaxMarks);
  delay_l_.assign(opt_.latency, 0.0f);
  delay_r_.assign(opt_.latency, 0.0f);
}

Instrument::~Instrument() {
  // The thread id is written before the atomic flag, so a reader that has seen destroyed as true
  // can read destroyed_on without a race. The Life is shared and outlives the probe for whoever
  // holds life().
  life_->destroyed_on = std::this_thread::get_id();
  life_->destroyed.store(true);
}

void Instrument::record(const Call& c) {
  // Appending only below capacity keeps push_back from reallocating on the audio thread.
  if (calls_.size() < calls_.capacity()) calls_.push_back(c);
  else ++dropped_;
}

std::vector<Call> Instrument::calls_of(Call::Kind kind) const {
  std::vector<Call> out;
  for (const Call& c : calls_)
    if (c.kind == kind) out.push_back(c);
  return out;
}

void Instrument::prepare(std::size_t, float sample_rate) {
  sample_rate_ = sample_rate;
  record({.kind = Call::Prepare, .block = blocks_, .value = sample_rate});
}

void Instrument::set_param(std::size_t index, float value) {
  record({.kind = Call::SetParam, .block = blocks_, .index = index, .value = value});
}

void Instrument::set_voice_mode(bool mono, float glide_ms) {
  record({.kind = Call::VoiceMode, .block = blocks_, .index = mono ? 1u : 0u, .value = glide_ms});
}

void Instrument::note_on(std::size_t offset, std::uint8_t note, const dsp::NoteMeta& meta, float pitch,
                         float velocity) {
  record({.kind = Call::NoteOn, .block = blocks_, .offset = offset, .key = note, .pitch = pitch,
          .velocity = velocity, .meta = meta});
  // A mark beyond the 256 reserved is left out rather than growing the list; the call itself is
  // still logged above.
  if (starts_.size() < kMaxMarks) starts_.push_back(static_cast<std::int64_t>(offset));
}

void Instrument::note_off(std::size_t offset, std::uint8_t note) {
  record({.kind = Call::NoteOff, .block = blocks_, .offset = offset, .key = note});
  if (stops_.size() < kMaxMarks) stops_.push_back(static_cast<std::int64_t>(offset));
}

void Instrument::choke(std::size_t offset) {
  record({.kind = Call::Choke, .block = blocks_, .offset = offset});
  if (stops_.size() < kMaxMarks) stops_.push_back(static_cast<std::int64_t>(offset));
}

void Instrument::all_off() {
  record({.kind = Call::AllOff, .block = blocks_});
  // Pending marks go too, so a note queued for a later frame never starts. The delay line and
  // tail_ stay, so sound already rendered still comes out.
  sounding_ = false;
  starts_.clear();
  stops_.clear();
}

bool Instrument::is_active() const {
  // A forced answer wins even when it is false and a note is sounding.
  if (opt_.active) return *opt_.active;
  return sounding_ || !starts_.empty() || tail_ > 0;
}

void Instrument::process(const dsp::ProcessCtx& ctx, dsp::StereoIo out) {
  // The hook runs before the throw, and the throw comes before the log entry, so a failing call is
  // neither recorded nor counted in blocks_.
  if (opt_.on_process) opt_.on_process(out.frames(ctx.frames));
  if (opt_.throw_in_process) throw std::runtime_error("probe instrument failed on purpose");
  const std::size_t n = out.frames(ctx.frames);
  record({.kind = Call::Process, .block = blocks_, .offset = n});
  ++blocks_;
  // Phase is counted in cycles, not radians: 480 Hz at 48000 gives 0.01 per frame, a period of 100
  // frames. The lower bound of 1 keeps a zero rate from dividing by zero.
  const double step = opt_.sine_hz / std::max(1.0f, ctx.sample_rate);
  bool was_sounding = false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto f = static_cast<std::int64_t>(i);
    float v = opt_.dc;
    // Stops are applied before starts, so a stop and a start on the same frame leave the new note
    // sounding.
    for (std::int64_t s : stops_)
      if (s == f) sounding_ = false;
    for (std::int64_t s : starts_) {
      if (s != f) continue;
      if (opt_.sine_hz > 0.0) {
        sounding_ = true;
        phase_ = 0.0;
      } else {
        // Impulses add up: two starts on one frame give twice the amplitude.
        v += opt_.amplitude;
      }
    }
    if (sounding_) {
      v += opt_.amplitude * static_cast<float>(std::sin(kTwoPi * phase_));
      phase_ += step;
      if (phase_ >= 1.0) phase_ -= 1.0;
      was_sounding = true;
    }
    if (!delay_l_.empty()) {
      // The swap stores the new sample and takes out the one written delay_l_.size() frames
      // earlier, so one slot serves as both input and output.
      std::swap(v, delay_l_[delay_pos_]);
      delay_r_[delay_pos_] = delay_l_[delay_pos_];
      delay_pos_ = (delay_pos_ + 1) % delay_l_.size();
    }
    // Output is added to what the buffer already holds, not written over it.
    out.left[i] += v;
    out.right[i] += v;
  }
  // Marks past the block end move into the next block.
  auto shift = [&](std::vector<std::int64_t>& marks) {
    std::size_t k = 0;
    // With 64 frames, a mark at 100 becomes 36 for the next block, while a mark at 10 has been
    // played and is dropped.
    for (std::int64_t m : marks)
      if (m >= static_cast<std::int64_t>(n)) marks[k++] = m - static_cast<std::int64_t>(n);
    marks.resize(k);
  };
  const bool started = !starts_.empty();
  shift(starts_);
  shift(stops_);
  // The tail keeps is_active true until the delay line has emptied. With latency 100 and blocks of
  // 64 it runs 100, 36, 0 once the sound stops.
  if (started || was_sounding) tail_ = opt_.latency;
  else tail_ = tail_ > n ? tail_ - n : 0;
}

// ---- effect ----

Effect::Effect(EffectOptions o) : opt_(o) {
  calls_.reserve(opt_.capacity);
  side_.reserve(opt_.capacity);
  delay_l_.assign(opt_.latency, 0.0f);
  delay_r_.assign(opt_.latency, 0.0f);
}

Effect::~Effect() {
  life_->destroyed_on = std::this_thread::get_id();
  life_->destroyed.store(true);
}

void Effect::record(const Call& c) {
  if (calls_.size() < calls_.capacity()) calls_.push_back(c);
}

std::vector<Call> Effect::calls_of(Call::Kind kind) const {
  std::vector<Call> out;
  for (const Call& c : calls_)
    if (c.kind == kind) out.push_back(c);
  return out;
}

void Effect::prepare(float sample_rate) {
  record({.kind = Call::Prepare, .block = blocks_, .value = sample_rate});
  std::fill(delay_l_.begin(), delay_l_.end(), 0.0f);
  std::fill(delay_r_.begin(), delay_r_.end(), 0.0f);
  delay_pos_ = 0;
}

void Effect::set_param(std::size_t index, float value) {
  record({.kind = Call::SetParam, .block = blocks_, .index = index, .value = value});
}

void Effect::reset() {
  record({.kind = Call::Reset, .block = blocks_});
  std::fill(delay_l_.begin(), delay_l_.end(), 0.0f);
  std::fill(delay_r_.begin(), delay_r_.end(), 0.0f);
  delay_pos_ = 0;
  tail_left_ = 0;
}

void Effect::process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) {
  const std::size_t n = io.frames(ctx.frames);
  ++blocks_;
  processed_ += n;
  // One entry per block, with 0 also for an empty sidechain; entries stop at capacity.
  if (side_.size() < side_.capacity()) side_.push_back(sidechain && !sidechain->left.empty() ? sidechain->left[0] : 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    float l = io.left[i] * opt_.gain;
    float r = io.right[i] * opt_.gain;
    if (opt_.tail > 0) {
      // A loud frame rearms the full count. With tail 3, the three quiet frames after it become
      // 0.001 and later ones pass unchanged. The level is judged after the gain.
      if (std::fabs(l) >= 1e-7f || std::fabs(r) >= 1e-7f) tail_left_ = opt_.tail;
      else if (tail_left_ > 0) {
        --tail_left_;
        l = r = 1e-3f;
      }
    }
    if (!delay_l_.empty()) {
      std::swap(l, delay_l_[delay_pos_]);
      std::swap(r, delay_r_[delay_pos_]);
      delay_pos_ = (delay_pos_ + 1) % delay_l_.size();
    }
    // NaN is written after the delay line, which therefore holds only the real signal and resumes
    // it when the option is turned off.
    if (opt_.emit_nan) l = r = std::nanf("");
    io.left[i] = l;
    io.right[i] = r;
  }
}

}  // namespace probe
