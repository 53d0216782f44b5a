/*
 * Reads samples at fractional positions with weights from a sinc table, one, two or four reads at
 * a time. A read that steps more than 4 frames at once is moved to a shorter copy of the material:
 * whole-sample copies are built in one go and shared between callers, copies of a loop are built a
 * little per call into memory reserved beforehand. octave_for and level_for pick the copy and
 * rewrite position and step into its frames, and the sinc functions then read it like any sample.
 * For loops the order is reserve, aim, work until enough levels are made, then level_for.
 */
#include "dsp/instruments/sample_read.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <utility>
#include <cstring>

namespace dsp::instruments::sample_read {

namespace {

// Halvings for reads up to 4x faster than the highest copy allows reading
// anything an instrument can ask (2^16 · 4 covers 208 semitones at 4x the
// output rate).
constexpr std::size_t kLevels = 16;

// The first two channels are halved separately and then regrouped by level, so levels[k] holds k +
// 1 halvings and its rate is the sample's divided by 2^(k + 1).
std::shared_ptr<const Octaves> make_octaves(const SampleData& s) {
  static const blocks::sinc::SincTable table;
  auto o = std::make_shared<Octaves>();
  const std::size_t n = frames(s);
  const std::size_t channels = std::min<std::size_t>(s.channels.size(), 2);
  std::vector<std::vector<std::vector<float>>> per_channel;
  for (std::size_t c = 0; c < channels; ++c)
    per_channel.push_back(blocks::sinc::octaves(table, std::span<const float>(s.channels[c].data(), n), kLevels));
  // The level count comes from the first channel; c[k] below relies on the second having as many,
  // and both are given the same n frames.
  const std::size_t levels = per_channel.empty() ? 0 : per_channel[0].size();
  double rate = s.sample_rate;
  for (std::size_t k = 0; k < levels; ++k) {
    rate *= 0.5;
    SampleData level;
    level.sample_rate = static_cast<float>(rate);
    level.root_key = s.root_key;
    for (auto& c : per_channel) level.channels.push_back(std::move(c[k]));
    o->levels.push_back(std::move(level));
  }
  return o;
}

}  // namespace

// Null gives null. The lock is held through the build, so two callers with the same sample get one
// set of copies, and a caller with another sample may have to wait for it.
std::shared_ptr<const Octaves> octaves_of(const std::shared_ptr<const SampleData>& s) {
  if (!s) return nullptr;
  static std::mutex lock;
  // The weak pointer lets a sample die while it is listed here; its copies stay in the list until
  // the next call drops the expired entries.
  static std::vector<std::pair<std::weak_ptr<const SampleData>, std::shared_ptr<const Octaves>>> made;
  const std::lock_guard<std::mutex> hold(lock);
  std::erase_if(made, [](const auto& e) { return e.first.expired(); });
  for (const auto& [sample, copies] : made)
    if (sample.lock() == s) return copies;
  auto copies = make_octaves(*s);
  made.emplace_back(s, copies);
  return copies;
}

// Returns how many halvings to read from: 0 is the sample itself with pos and step untouched, k is
// levels[k - 1]. When the levels run out, or o is null, step may still be above 4.
std::size_t octave_for(const Octaves* o, double& pos, double& step) {
  std::size_t k = 0;
  const std::size_t top = o ? o->levels.size() : 0;
  // A step of exactly 4 stays where it is. Step 10 goes to 5, then 2.5, so k = 2 and position 1000
  // becomes 250 plus the pad.
  while (step > 4.0 && k < top) {
    step *= 0.5;
    ++k;
  }
  // The pad is added after the scaling because it is counted in frames of the copy; the sample
  // itself has none, hence the test on k.
  if (k > 0) pos = std::ldexp(pos, -static_cast<int>(k)) + static_cast<double>(blocks::sinc::kOctavePad);
  return k;
}

namespace {

const blocks::sinc::SincTable& loop_table() {
  static const blocks::sinc::SincTable table;
  return table;
}

}  // namespace

// Allocates every level for the longest loop allowed, so that aim and work write in place for
// shorter ones. It keeps a bare pointer, so the sample must outlive the calls to work; null leaves
// the object empty.
void LoopCopies::reserve(const std::shared_ptr<const SampleData>& s) {
  sample_ = s.get();
  levels_.clear();
  start_ = end_ = made_ = next_ = 0;
  if (!s) return;
  const std::size_t longest = std::min(frames(*s), kMaxLoop);
  const std::size_t channels = std::min<std::size_t>(s->channels.size(), 2);
  // Has the table built here, not in the first call to work.
  loop_table();
  for (std::size_t k = 1; k <= blocks::sinc::loop_levels(longest); ++k) {
    SampleData level;
    level.channels.assign(channels,
                          std::vector<float>(blocks::sinc::loop_frames(longest, k) + 2 * blocks::sinc::kLoopPad, 0.0f));
    // The rate is not halved as in make_octaves: level_for scales the step by the ratio of the
    // loop lengths instead.
    level.sample_rate = s->sample_rate;
    levels_.push_back(std::move(level));
  }
}

// Repeating the current loop keeps the progress made. A new one sets made_ to 0, which hides the
// old levels from level_for while their buffers are reused.
void LoopCopies::aim(std::size_t start, std::size_t end) {
  if (start == start_ && end == end_) return;
  start_ = start;
  end_ = end;
  made_ = next_ = 0;
}

// Makes up to budget frames, counted once for all channels, and picks up at next_ on the following
// call. With a level of m = 500 and a budget of 300, the first call makes 0 to 300, the second
// finishes the level and spends the remaining 100 on the next. Loops of fewer than 2 frames,
// longer than kMaxLoop or past the sample's end get no copies.
void LoopCopies::work(std::size_t budget) {
  if (!sample_ || end_ <= start_ + 1 || end_ - start_ > kMaxLoop || end_ > frames(*sample_)) return;
  const std::size_t m0 = end_ - start_;
  const std::size_t top = std::min(blocks::sinc::loop_levels(m0), levels_.size());
  while (budget > 0 && made_ < top) {
    const std::size_t m_below = blocks::sinc::loop_frames(m0, made_);
    const std::size_t m = blocks::sinc::loop_frames(m0, made_ + 1);
    const std::size_t to = std::min(m, next_ + budget);
    SampleData& level = levels_[made_];
    for (std::size_t c = 0; c < level.channels.size(); ++c) {
      // The first level is made from the sample, later ones from the level before it, past its
      // pad, so levels have to be finished in order.
      const float* below = made_ == 0 ? sample_->channels[c].data() + start_
                                      : levels_[made_ - 1].channels[c].data() + blocks::sinc::kLoopPad;
      blocks::sinc::loop_stage(loop_table(), below, m_below, level.channels[c].data() + blocks::sinc::kLoopPad, next_,
                               to);
    }
    budget -= to - next_;
    next_ = to;
    if (next_ == m) {
      // Padding waits until all m frames are there, and made_ counts the level only after that, so
      // level_for cannot hand out a half-made one.
      for (auto& c : level.channels) blocks::sinc::loop_pad(c.data(), m);
      ++made_;
      next_ = 0;
    }
  }
}

// Null means no finished copy brings the step from above 4 down to 4 or less; pos, step, len and
// level are then left as they were.
const SampleData* LoopCopies::level_for(std::size_t start, std::size_t end, double& pos, double& step,
                                        std::int64_t& len, std::size_t& level) const {
  if (!aimed_at(start, end) || made_ == 0) return nullptr;
  const std::size_t m0 = end - start;
  std::size_t k = 0, m = m0;
  double st = step;
  while (st > 4.0 && k < made_) {
    ++k;
    // Odd lengths round up, and this has to agree with loop_frames. The step therefore follows the
    // true ratio, not a plain half, or the loop's period would drift: 1001 frames become 501, and
    // step 6 becomes 6 · 501 / 1001 ≈ 3.003.
    m = (m + 1) / 2;
    st = step * static_cast<double>(m) / static_cast<double>(m0);
  }
  if (k == 0 || st > 4.0) return nullptr;
  const double scale = static_cast<double>(m) / static_cast<double>(m0);
  pos = (pos - static_cast<double>(start)) * scale + static_cast<double>(blocks::sinc::kLoopPad);
  step = st;
  // The length takes in both pads, so a kernel may run over the loop's ends into them.
  len = static_cast<std::int64_t>(m + 2 * blocks::sinc::kLoopPad);
  level = k;
  return &levels_[k - 1];
}

std::size_t LoopCopies::bytes() const {
  std::size_t b = 0;
  for (const auto& l : levels_)
    for (const auto& c : l.channels) b += c.size() * sizeof(float);
  return b;
}

// Needs at least one channel; a mono sample is read into both sides. Taps outside [0, len) wrap
// into [fold_start, len), or count as silence when fold_start is negative or not below len.
Value sinc(const blocks::sinc::SincTable& table, const SampleData& s, double pos, double step, std::int64_t len,
           std::int64_t fold_start) {
  std::array<float, blocks::sinc::kMaxWeights> w;
  const auto [first, count] = table.weights(pos, step, w);
  const float* c0 = s.channels[0].data();
  const float* c1 = s.channels.size() >= 2 ? s.channels[1].data() : c0;
  const std::int64_t n = static_cast<std::int64_t>(count);
  Value v;
  if (first >= 0 && first + n <= len) {
    for (std::int64_t k = 0; k < n; ++k) {
      v.left += w[k] * c0[first + k];
      v.right += w[k] * c1[first + k];
    }
    return v;
  }
  const bool fold = fold_start >= 0 && len - fold_start >= 1;
  // Where each tap folds to, followed tap by tap rather than divided out.
  const std::int64_t span = fold ? len - fold_start : 1;
  // With len 100, fold_start 80 and first 98, r starts at 18; taps 98 and 99 are read directly,
  // and by tap 100 r has wrapped to 0, which reads frame 80.
  std::int64_t r = fold ? (first - fold_start) % span : 0;
  // The remainder takes the sign of the dividend, so a kernel starting before fold_start needs one
  // span added.
  if (r < 0) r += span;
  for (std::int64_t k = 0; k < n; ++k, r = r + 1 == span ? 0 : r + 1) {
    std::int64_t i = first + k;
    if (i < 0 || i >= len) {
      if (!fold) continue;
      i = fold_start + r;
    }
    v.left += w[k] * c0[i];
    v.right += w[k] * c1[i];
  }
  return v;
}

void sinc_pair(const blocks::sinc::SincTable& table, const SampleData& s, double pos0, double pos1, double step,
               std::int64_t len, std::int64_t fold_start, Value& v0, Value& v1) {
  std::array<float, blocks::sinc::kMaxWeights> w0, w1;
  const auto [first0, count0] = table.weights(pos0, step, w0);
  const auto [first1, count1] = table.weights(pos1, step, w1);
  const std::int64_t n = static_cast<std::int64_t>(count0);
  // The joint loop has one count and no range checks, so both kernels must be equally long and lie
  // inside; otherwise each read goes through sinc.
  if (count0 != count1 || first0 < 0 || first0 + n > len || first1 < 0 || first1 + n > len) {
    v0 = sinc(table, s, pos0, step, len, fold_start);
    v1 = sinc(table, s, pos1, step, len, fold_start);
    return;
  }
  const float* c0 = s.channels[0].data();
  const float* c1 = s.channels.size() >= 2 ? s.channels[1].data() : c0;
  float l0 = 0.0f, r0 = 0.0f, l1 = 0.0f, r1 = 0.0f;
  for (std::int64_t k = 0; k < n; ++k) {
    l0 += w0[k] * c0[first0 + k];
    r0 += w0[k] * c1[first0 + k];
    l1 += w1[k] * c0[first1 + k];
    r1 += w1[k] * c1[first1 + k];
  }
  v0 = {l0, r0};
  v1 = {l1, r1};
}

namespace {

using V4 = float __attribute__((vector_size(16)));

// Taps k .. k + 3 of four reads, turned so that each vector holds one tap of
// every read.
inline void turned(const float* const (&x)[4], std::size_t k, V4 (&tap)[4]) {
  V4 r0, r1, r2, r3;
  // Copied bytewise because a read can start at any frame, not just at a 16-byte boundary.
  std::memcpy(&r0, x[0] + k, sizeof r0);
  std::memcpy(&r1, x[1] + k, sizeof r1);
  std::memcpy(&r2, x[2] + k, sizeof r2);
  std::memcpy(&r3, x[3] + k, sizeof r3);
  // With reads a, b, c, d, t0 is a0 b0 a1 b1 and t1 is c0 d0 c1 d1; joining their lower halves
  // gives tap[0] = a0 b0 c0 d0.
  const V4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
  const V4 t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
  const V4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
  const V4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
  tap[0] = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
  tap[1] = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
  tap[2] = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
  tap[3] = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
}

// Σ w[k]·x[k] per read, in tap order from 0, the weights divided as they
// are used (each the value weights() gives).
template <bool kStereo>
void quad_sums(const float (&w)[blocks::sinc::kMaxWeights][4], V4 by, std::size_t count,
               const float* const (&x0)[4], const float* const (&x1)[4], V4& s0, V4& s1) {
  V4 acc0 = {0.0f, 0.0f, 0.0f, 0.0f}, acc1 = acc0;
  std::size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    V4 tap0[4], tap1[4];
    turned(x0, k, tap0);
    if constexpr (kStereo) turned(x1, k, tap1);
    for (std::size_t j = 0; j < 4; ++j) {
      V4 wj;
      std::memcpy(&wj, w[k + j], sizeof wj);
      wj /= by;
      acc0 += wj * tap0[j];
      if constexpr (kStereo) acc1 += wj * tap1[j];
    }
  }
  // The last count % 4 taps are gathered singly, since loading four would run past the kernel and
  // perhaps the sample. A count of 10 leaves taps 8 and 9.
  for (; k < count; ++k) {
    V4 wk;
    std::memcpy(&wk, w[k], sizeof wk);
    wk /= by;
    acc0 += wk * V4{x0[0][k], x0[1][k], x0[2][k], x0[3][k]};
    if constexpr (kStereo) acc1 += wk * V4{x1[0][k], x1[1][k], x1[2][k], x1[3][k]};
  }
  s0 = acc0;
  s1 = kStereo ? acc1 : acc0;
}

}  // namespace

// All or nothing: if one of the four kernels leaves [0, len), it returns false with v unwritten,
// and the caller has to read another way.
bool sinc_quad(const blocks::sinc::SincTable& table, const SampleData& s, const double (&pos)[4], double step,
               std::int64_t len, Value (&v)[4]) {
  float w[blocks::sinc::kMaxWeights][4];
  std::int64_t first[4];
  float divisor[4];
  const std::size_t count = table.weights_x4(pos, step, first, w, divisor);
  const auto n = static_cast<std::int64_t>(count);
  for (const std::int64_t f : first)
    if (f < 0 || f + n > len) return false;
  V4 by;
  std::memcpy(&by, divisor, sizeof by);
  const float* c0 = s.channels[0].data();
  const float* const x0[4] = {c0 + first[0], c0 + first[1], c0 + first[2], c0 + first[3]};
  V4 s0, s1;
  if (s.channels.size() >= 2) {
    const float* c1 = s.channels[1].data();
    const float* const x1[4] = {c1 + first[0], c1 + first[1], c1 + first[2], c1 + first[3]};
    quad_sums<true>(w, by, count, x0, x1, s0, s1);
  } else {
    quad_sums<false>(w, by, count, x0, x0, s0, s1);
  }
  for (std::size_t f = 0; f < 4; ++f) v[f] = {s0[f], s1[f]};
  return true;
}

// Folding cannot be switched off here as in sinc: fold_start must lie in [0, len), or span and the
// folded indices are invalid.
void sinc_quad_folded(const blocks::sinc::SincTable& table, const SampleData& s, const double (&pos)[4], double step,
                      std::int64_t len, std::int64_t fold_start, Value (&v)[4]) {
  float w[blocks::sinc::kMaxWeights][4];
  std::int64_t first[4];
  float divisor[4];
  const std::size_t count = table.weights_x4(pos, step, first, w, divisor);
  const auto n = static_cast<std::int64_t>(count);
  const bool stereo = s.channels.size() >= 2;
  const float* c0 = s.channels[0].data();
  const float* c1 = stereo ? s.channels[1].data() : c0;
  // A read whose kernel leaves [0, len) takes its taps, folded, from here.
  float held0[4][blocks::sinc::kMaxWeights], held1[4][blocks::sinc::kMaxWeights];
  const float* x0[4];
  const float* x1[4];
  const std::int64_t span = len - fold_start;
  for (std::size_t f = 0; f < 4; ++f) {
    // Kernels that fit are read in place; the others are first copied out in tap order, so
    // quad_sums sees four plain runs of n taps either way.
    if (first[f] >= 0 && first[f] + n <= len) {
      x0[f] = c0 + first[f];
      x1[f] = c1 + first[f];
      continue;
    }
    std::int64_t r = (first[f] - fold_start) % span;
    if (r < 0) r += span;
    for (std::int64_t k = 0; k < n; ++k, r = r + 1 == span ? 0 : r + 1) {
      const std::int64_t i = first[f] + k;
      const std::int64_t at = i >= 0 && i < len ? i : fold_start + r;
      held0[f][k] = c0[at];
      held1[f][k] = c1[at];
    }
    x0[f] = held0[f];
    x1[f] = held1[f];
  }
  V4 by;
  std::memcpy(&by, divisor, sizeof by);
  const float* const p0[4] = {x0[0], x0[1], x0[2], x0[3]};
  const float* const p1[4] = {x1[0], x1[1], x1[2], x1[3]};
  V4 s0, s1;
  if (stereo)
    quad_sums<true>(w, by, count, p0, p1, s0, s1);
  else
    quad_sums<false>(w, by, count, p0, p0, s0, s1);
  for (std::size_t f = 0; f < 4; ++f) v[f] = {s0[f], s1[f]};
}

}  // namespace dsp::instruments::sample_read
