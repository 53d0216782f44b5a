/*
 * Forwards audio and parameters to the inner effect and keeps a separate stereo ring that delays
 * the dry signal. process feeds only the effect and align_dry moves only the ring, so a caller
 * that blends the two runs both for each block. The dry delay normally follows the inner latency.
 * While steered_ is set, the moving, fractional delay set by glide_dry takes its place.
 */
#include "engine/core/fxmix.h"

#include <algorithm>
#include <cmath>

namespace engine::fxmix {

// `inner` must not be null, since the methods forward to it unchecked.
LatencyAligned::LatencyAligned(std::unique_ptr<dsp::Effect> inner)
    : left_(kRing, 0.0f), right_(kRing, 0.0f), inner_(std::move(inner)) {}

void LatencyAligned::clear() {
  std::fill(left_.begin(), left_.end(), 0.0f);
  std::fill(right_.begin(), right_.end(), 0.0f);
  position_ = 0;
  fed_ = 0;
  steered_ = false;
}

void LatencyAligned::prepare(float sample_rate) {
  inner_->prepare(sample_rate);
  clear();
}

void LatencyAligned::set_param(std::size_t index, float value) { inner_->set_param(index, value); }

void LatencyAligned::process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) {
  inner_->process(ctx, io, sidechain);
  // Saturates at kRing, so the count cannot overflow however long the effect runs.
  fed_ = std::min(fed_ + std::min(io.left.size(), io.right.size()), kRing);
}

std::size_t LatencyAligned::latency() const { return inner_->latency(); }

void LatencyAligned::reset() {
  inner_->reset();
  clear();
}

void LatencyAligned::glide_dry(double from, double to) {
  // Interpolation also reads the frame one older than the whole delay, so the top is kRing - 2 to
  // keep that read inside the ring.
  const double top = static_cast<double>(kRing - 2);
  dry_at_ = std::clamp(from, 0.0, top);
  dry_to_ = std::clamp(to, 0.0, top);
  // The pace of a compensation line's glide (program::DelayLine::glide_to).
  dry_rate_ = std::max(1.0 / 64.0, std::fabs(dry_to_ - dry_at_) / 24000.0);
  steered_ = true;
  fed_ = 0;  // what it heard before the move counts no more
}

double LatencyAligned::dry_delay() const {
  if (steered_) return dry_at_;
  const std::size_t d = inner_->latency();
  return d < kRing ? static_cast<double>(d) : 0.0;
}

// The write position moves with the buffers, because a ring's contents have a meaning only
// relative to it.
void LatencyAligned::take_dry(LatencyAligned& other) {
  left_.swap(other.left_);
  right_.swap(other.right_);
  std::swap(position_, other.position_);
}

void LatencyAligned::align_dry(dsp::StereoIo dry) {
  if (steered_) {
    const std::size_t n = std::min(dry.left.size(), dry.right.size());
    for (std::size_t i = 0; i < n; ++i) {
      left_[position_] = dry.left[i];
      right_[position_] = dry.right[i];
      const double whole = std::floor(dry_at_);
      const auto back = static_cast<std::size_t>(whole);
      const auto frac = static_cast<float>(dry_at_ - whole);
      // The ring size is a power of two, so the mask wraps the index, and adding kRing first keeps
      // the unsigned subtraction from going below zero. A delay of 10.25 mixes 0.75 of the frame
      // 10 back with 0.25 of the one 11 back.
      const std::size_t a = (position_ + kRing - back) & (kRing - 1);
      const std::size_t b = (position_ + kRing - back - 1) & (kRing - 1);
      dry.left[i] = left_[a] + (left_[b] - left_[a]) * frac;
      dry.right[i] = right_[a] + (right_[b] - right_[a]) * frac;
      position_ = (position_ + 1) & (kRing - 1);
      // The step is clamped to the target, so the exact comparisons of dry_at_ with dry_to_ do
      // come true.
      if (dry_at_ < dry_to_) dry_at_ = std::min(dry_at_ + dry_rate_, dry_to_);
      else if (dry_at_ > dry_to_) dry_at_ = std::max(dry_at_ - dry_rate_, dry_to_);
    }
    // Landed on the latency: the plain path again.
    if (dry_at_ == dry_to_ && dry_to_ == static_cast<double>(inner_->latency())) steered_ = false;
    return;
  }
  // Asked on every call: a latency that changes takes effect at once.
  const std::size_t d = inner_->latency();
  // Without a usable delay the ring is neither written nor advanced.
  if (d == 0 || d >= kRing) return;
  const std::size_t n = std::min(dry.left.size(), dry.right.size());
  for (std::size_t i = 0; i < n; ++i) {
    left_[position_] = dry.left[i];
    right_[position_] = dry.right[i];
    const std::size_t read = (position_ + kRing - d) & (kRing - 1);
    dry.left[i] = left_[read];
    dry.right[i] = right_[read];
    position_ = (position_ + 1) & (kRing - 1);
  }
}

std::optional<float> LatencyAligned::meter() const { return inner_->meter(); }

bool LatencyAligned::take_state(dsp::Effect& old) {
  auto* other = dynamic_cast<LatencyAligned*>(&old);
  if (!other) return false;
  // Read before the inner effects exchange state, which may change the latency reported. An old
  // wrapper caught mid-glide at 200.5 frames gives 200.5, and the new glide starts there.
  const double was = other->dry_delay();
  if (!inner_->take_state(*other->inner_)) return false;
  // The dry path goes on too: what it holds is the same input's, and it
  // glides to a latency the take moved, as the effect does.
  left_.swap(other->left_);
  right_.swap(other->right_);
  std::swap(position_, other->position_);
  fed_ = other->fed_;
  if (was != dry_delay()) {
    // glide_dry zeroes fed_, but here the effect has taken over what the old one heard, so the
    // count is put back.
    const std::size_t fed = fed_;
    glide_dry(was, static_cast<double>(inner_->latency()));
    fed_ = fed;
  }
  return true;
}

}  // namespace engine::fxmix
