#include "engine/core/fxmix.h"

#include <algorithm>

namespace engine::fxmix {

LatencyAligned::LatencyAligned(std::unique_ptr<dsp::Effect> inner)
    : left_(kRing, 0.0f), right_(kRing, 0.0f), inner_(std::move(inner)) {}

void LatencyAligned::clear() {
  std::fill(left_.begin(), left_.end(), 0.0f);
  std::fill(right_.begin(), right_.end(), 0.0f);
  position_ = 0;
}

void LatencyAligned::prepare(float sample_rate) {
  inner_->prepare(sample_rate);
  clear();
}

void LatencyAligned::set_param(std::size_t index, float value) { inner_->set_param(index, value); }

void LatencyAligned::process(const dsp::ProcessCtx& ctx, dsp::StereoIo io, const dsp::StereoIn* sidechain) {
  inner_->process(ctx, io, sidechain);
}

std::size_t LatencyAligned::latency() const { return inner_->latency(); }

void LatencyAligned::reset() {
  inner_->reset();
  clear();
}

void LatencyAligned::align_dry(dsp::StereoIo dry) {
  // Asked on every call: a latency that changes takes effect at once.
  const std::size_t d = inner_->latency();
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
  if (!other || !inner_->take_state(*other->inner_)) return false;
  // The dry path goes on too: what it holds is the same input's.
  left_.swap(other->left_);
  right_.swap(other->right_);
  std::swap(position_, other->position_);
  return true;
}

}  // namespace engine::fxmix
