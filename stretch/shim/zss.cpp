// The shim over Rubber Band (R3 engine, real-time mode so the time ratio can
// change between calls).
//
// Rubber Band decides itself how much output each input block yields, while
// callers of this shim need an exact frame count per call. The shim therefore
// keeps the library's output in a queue and hands out exactly what is asked
// for. To keep the queue ahead of the caller, the input latency it reports
// is the library's start pad plus the processing lag of its longest window:
// the caller primes that much real signal ahead of the output position, so
// by the end of each call the library has usually produced what is due. A
// caller driving the stream one hop at a time primes only the start pad;
// there the shim steers the ratio step by step to keep the queue ahead
// (see feed_owing). Silence fills a shortfall only where no input is left
// to make output from, as at the very start of a stream.
//
// Rubber Band differs from the model this shim presents in three places:
// - it has no tonality limit, so the limit argument is accepted and unused;
// - it has no formant base frequency, so that argument is unused too;
// - it is deterministic and needs no random seed, and it has no split
//   computation mode; both arguments are accepted and unused.

#include "stretch/shim/zss.h"

#include <rubberband/RubberBandStretcher.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

using RubberBand::RubberBandStretcher;

namespace {

// Frames per call into the library: bounds its internal buffers.
constexpr int kFeed = 1024;
// Rubber Band holds back up to about two of its longest windows (4096 frames
// at 48 kHz, scaled with the rate) before output for a given input appears.
constexpr double kLagWindows = 2.5;
// Local ratios beyond this are clamped for the library; the queue absorbs
// the difference.
constexpr double kMaxRatio = 64.0;
// How far a block's ratio may move from the caller's to keep the queue
// ahead or to take back what was lent.
constexpr double kBoost = 1.25;
constexpr double kPayBack = 0.8;

}  // namespace

struct ZssStretch {
  int channels = 0;
  double rate = 48000.0;
  std::unique_ptr<RubberBandStretcher> rb;
  double pitch = 1.0;
  bool formant_compensate = false;
  double formant_factor = 1.0;

  // Output queue: per channel, frames [head, data.size()) are pending.
  std::vector<std::vector<float>> queue;
  std::size_t head = 0;
  std::size_t popped = 0;  // frames handed out since the last seek
  double lent = 0.0;       // output frames made ahead of the caller's ratio
  std::size_t step = 1;    // the largest output step seen
  std::vector<std::vector<float>> zeros;   // kFeed silent frames per channel
  std::vector<const float*> in_ptrs;
  std::vector<float*> out_ptrs;
  std::vector<std::vector<float>> pull;    // retrieve scratch

  std::size_t queued() const { return queue.empty() ? 0 : queue[0].size() - head; }

  int lag() const {
    // The library sizes its windows from the rate (about 4096 frames at
    // 48 kHz); a pitch shift resamples around them.
    const double window = 4096.0 * rate / 48000.0;
    const double p = std::max(pitch, 1.0 / pitch);
    return static_cast<int>(std::ceil(window * kLagWindows * p));
  }

  void drain() {
    for (;;) {
      const int avail = rb->available();
      if (avail <= 0) return;
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(avail), pull[0].size());
      for (int c = 0; c < channels; ++c) out_ptrs[c] = pull[c].data();
      const std::size_t got = rb->retrieve(out_ptrs.data(), n);
      if (got == 0) return;
      for (int c = 0; c < channels; ++c)
        queue[c].insert(queue[c].end(), pull[c].begin(), pull[c].begin() + static_cast<std::ptrdiff_t>(got));
    }
  }

  void feed(const float* const* inputs, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t k = std::min<std::size_t>(kFeed, frames - done);
      for (int c = 0; c < channels; ++c) in_ptrs[c] = inputs[c] + done;
      rb->process(in_ptrs.data(), k, false);
      drain();
      done += k;
    }
  }

  // Feeds one block of input that owes `owed` output frames. The library
  // emits output in steps of about `step` frames, each after the input it
  // asks for (getSamplesRequired), and the ratio set before a step decides
  // how much input the step after it asks for. Ratio and pitch changes move
  // those counts, so a block fed at the caller's ratio alone can end short.
  // Before each step the ratio for the rest of the block is chosen so that
  // after this block's output the queue still holds the next block's (up
  // to four steps): even a block too short for a single step is then
  // covered. Output made ahead of the caller's ratio is taken back once the
  // queue has a step to spare. A queue that is ahead by more, as after a
  // long prime, is left as it is.
  void feed_owing(const float* const* inputs, std::size_t frames, std::size_t owed) {
    const double base = static_cast<double>(owed) / static_cast<double>(frames);
    const double s = static_cast<double>(step);
    const double keep = static_cast<double>(owed) + std::min(static_cast<double>(owed), 4.0 * s);
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t left = frames - done;
      const std::size_t req = std::max<std::size_t>(rb->getSamplesRequired(), 1);
      double r = base;
      if (req < left) {
        const double after = static_cast<double>(left - req);  // input for the steps after the next
        const double q = static_cast<double>(queued());
        // Steps wanted after the next one to end at `keep`, and the ratio
        // that spaces them into the input left.
        const auto ratio_for = [&](double target) {
          const double steps = std::max(std::ceil((target - q) / s) - 1.0, 0.0);
          return steps * s / after;
        };
        const double floor_r = ratio_for(keep);
        const double at_base = q + s * (1.0 + std::floor(after * base / s));
        if (at_base < keep) {
          r = std::min(std::max(floor_r, base), base * kBoost);
        } else if (lent > 0.0 && at_base >= keep + s) {
          r = std::max({base - lent / after, floor_r, base * kPayBack});
        }
      }
      set_ratio(r);
      const std::size_t k = std::min<std::size_t>({kFeed, left, req});
      for (int c = 0; c < channels; ++c) in_ptrs[c] = inputs[c] + done;
      const std::size_t q0 = queued();
      rb->process(in_ptrs.data(), k, false);
      drain();
      if (queued() > q0) step = std::max(step, queued() - q0);
      lent = std::max(lent + (rb->getTimeRatio() - base) * static_cast<double>(k), 0.0);
      done += k;
    }
  }

  void feed_silence(std::size_t frames) {
    std::vector<const float*> z(channels);
    for (int c = 0; c < channels; ++c) z[c] = zeros[c].data();
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t k = std::min<std::size_t>(kFeed, frames - done);
      rb->process(z.data(), k, false);
      drain();
      done += k;
    }
  }

  // Moves `frames` frames from the queue into outputs, silence for any
  // shortfall.
  void pop(float* const* outputs, std::size_t frames) {
    const std::size_t have = std::min(frames, queued());

    for (int c = 0; c < channels; ++c) {
      if (have > 0) std::memcpy(outputs[c], queue[c].data() + head, have * sizeof(float));
      if (frames > have) std::memset(outputs[c] + have, 0, (frames - have) * sizeof(float));
    }
    head += have;
    popped += frames;
    if (head > 0 && head >= queue[0].size() / 2) {
      for (int c = 0; c < channels; ++c)
        queue[c].erase(queue[c].begin(), queue[c].begin() + static_cast<std::ptrdiff_t>(head));
      head = 0;
    }
  }

  // A block that opens with a long stretch of silence: Rubber Band has no
  // shortcut for it, so the shim lets the tail of what came before play
  // out, then restarts the library shortly before the silence ends, anchored
  // so that the input from there on lands where it would have. Returns false
  // when the block does not open with enough silence to be worth it.
  bool skip_silence(const float* const* inputs, int in_frames, float* const* outputs, int out_frames) {
    const std::size_t lookahead = rb->getPreferredStartPad() + static_cast<std::size_t>(lag());
    const std::size_t nin = static_cast<std::size_t>(in_frames);
    const std::size_t settle = 2 * lookahead;
    if (nin < settle + 3 * lookahead) return false;
    std::size_t quiet = nin;  // frames of silence the block opens with
    for (int c = 0; c < channels; ++c)
      for (std::size_t i = 0; i < quiet; ++i)
        if (!(std::fabs(inputs[c][i]) <= 1e-7f)) {
          quiet = i;
          break;
        }
    if (quiet < settle + 2 * lookahead) return false;

    const double ratio = static_cast<double>(out_frames) / in_frames;
    set_ratio(ratio);
    feed_silence(settle);
    // Restart `lookahead` frames before the silence ends. This block's input
    // starts `lookahead` frames past the caller's output position, so the
    // restart point's output is due at popped + (restart + lookahead) * ratio.
    const std::size_t restart = quiet - lookahead;
    const auto due = popped + static_cast<std::size_t>(std::llround(static_cast<double>(restart + lookahead) * ratio));
    const std::size_t have = popped + queued();
    if (have > due) {
      const std::size_t cut = std::min(have - due, queued());
      for (auto& q : queue) q.resize(q.size() - cut);
    } else {
      for (auto& q : queue) q.resize(q.size() + (due - have), 0.0f);
    }
    rb->reset();
    lent = 0.0;
    feed_silence(rb->getPreferredStartPad());
    std::vector<const float*> rest(channels);
    for (int c = 0; c < channels; ++c) rest[c] = inputs[c] + restart;
    feed(rest.data(), nin - restart);
    pop(outputs, static_cast<std::size_t>(out_frames));
    return true;
  }

  void set_ratio(double r) {
    if (!std::isfinite(r) || r <= 0.0) return;
    rb->setTimeRatio(std::clamp(r, 1.0 / kMaxRatio, kMaxRatio));
  }

  void apply_formant() {
    rb->setFormantOption(formant_compensate ? RubberBandStretcher::OptionFormantPreserved
                                            : RubberBandStretcher::OptionFormantShifted);
    // 0 lets the library follow the option; any other factor is absolute.
    double scale = 0.0;
    if (formant_factor != 1.0) scale = formant_compensate ? formant_factor : formant_factor * pitch;
    rb->setFormantScale(scale);
  }
};

extern "C" {

ZssStretch* zss_create(int channels, int block, int interval, int split_computation, uint32_t seed) {
  (void)split_computation;
  (void)seed;
  if (channels <= 0 || block < 16 || interval <= 0 || block < interval) return nullptr;
  try {
    auto s = std::make_unique<ZssStretch>();
    s->channels = channels;
    // Rubber Band sizes its windows from the sample rate, which this
    // interface does not carry. A 120 ms block is the standard window, so the
    // rate is taken as the one at which `block` is 120 ms: the library's
    // windows then scale with the block the caller chose.
    s->rate = std::clamp(std::round(block / 0.12), 8000.0, 192000.0);
    const RubberBandStretcher::Options opts =
        RubberBandStretcher::OptionProcessRealTime | RubberBandStretcher::OptionEngineFiner |
        RubberBandStretcher::OptionThreadingNever | RubberBandStretcher::OptionChannelsTogether |
        RubberBandStretcher::OptionPitchHighQuality;
    s->rb = std::make_unique<RubberBandStretcher>(static_cast<std::size_t>(s->rate),
                                                  static_cast<std::size_t>(channels), opts, 1.0, 1.0);
    s->rb->setMaxProcessSize(kFeed);
    s->queue.resize(channels);
    s->zeros.assign(channels, std::vector<float>(kFeed, 0.0f));
    s->pull.assign(channels, std::vector<float>(8192, 0.0f));
    s->in_ptrs.resize(channels);
    s->out_ptrs.resize(channels);
    return s.release();
  } catch (...) {
    return nullptr;
  }
}

void zss_destroy(ZssStretch* s) { delete s; }

int zss_input_latency(const ZssStretch* s) {
  try {
    return static_cast<int>(s->rb->getPreferredStartPad()) + s->lag();
  } catch (...) {
    return 0;
  }
}

int zss_hop_input_latency(const ZssStretch* s) {
  try {
    return static_cast<int>(s->rb->getPreferredStartPad());
  } catch (...) {
    return 0;
  }
}

int zss_output_latency(const ZssStretch* s) {
  try {
    return static_cast<int>(s->rb->getStartDelay());
  } catch (...) {
    return 0;
  }
}

int zss_set_transpose_semitones(ZssStretch* s, float semitones, float tonality_limit) {
  // Rubber Band has no tonality limit (see above).
  (void)tonality_limit;
  try {
    s->pitch = std::pow(2.0, static_cast<double>(semitones) / 12.0);
    s->rb->setPitchScale(s->pitch);
    s->apply_formant();
    return 0;
  } catch (...) {
    return -1;
  }
}

int zss_set_formant(ZssStretch* s, int compensate, float factor, float base_hz) {
  (void)base_hz;
  try {
    s->formant_compensate = compensate != 0;
    s->formant_factor = (std::isfinite(factor) && factor > 0.0f) ? factor : 1.0;
    s->apply_formant();
    return 0;
  } catch (...) {
    return -1;
  }
}

int zss_seek(ZssStretch* s, const float* const* inputs, int frames, double playback_rate) {
  try {
    s->rb->reset();
    for (auto& q : s->queue) q.clear();
    s->head = 0;
    s->popped = 0;
    s->lent = 0.0;
    if (playback_rate > 0.0) s->set_ratio(1.0 / playback_rate);
    s->feed_silence(s->rb->getPreferredStartPad());
    if (frames > 0) s->feed(inputs, static_cast<std::size_t>(frames));
    return 0;
  } catch (...) {
    return -1;
  }
}

int zss_process(ZssStretch* s, const float* const* inputs, int in_frames, float* const* outputs,
                int out_frames) {
  try {
    if (in_frames > 0 && out_frames > 0 && s->skip_silence(inputs, in_frames, outputs, out_frames)) return 0;
    if (in_frames > 0 && out_frames > 0) {
      s->feed_owing(inputs, static_cast<std::size_t>(in_frames), static_cast<std::size_t>(out_frames));
    } else if (in_frames > 0) {
      s->feed(inputs, static_cast<std::size_t>(in_frames));
    }
    if (out_frames > 0) s->pop(outputs, static_cast<std::size_t>(out_frames));
    return 0;
  } catch (...) {
    return -1;
  }
}

int zss_flush(ZssStretch* s, float* const* outputs, int frames) {
  try {
    if (frames <= 0) return 0;
    const std::size_t want = static_cast<std::size_t>(frames);
    // Push silence through until the tail is out; bounded in case the
    // library stalls.
    const double ratio = std::max(s->rb->getTimeRatio(), 1.0 / kMaxRatio);
    const std::size_t limit =
        static_cast<std::size_t>(std::ceil(static_cast<double>(want) / ratio)) + 4u * s->lag() + 4u * kFeed;
    std::size_t fed = 0;
    while (s->queued() < want && fed < limit) {
      s->feed_silence(kFeed);
      fed += kFeed;
    }
    s->pop(outputs, want);
    return 0;
  } catch (...) {
    return -1;
  }
}

}  // extern "C"
