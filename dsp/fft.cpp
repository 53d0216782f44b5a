/*
 * Wraps kissfft plans in move-only objects that own them through untyped pointers. Construction
 * allocates the plans and throws std::bad_alloc when kissfft returns none; the transforms then
 * cast caller buffers to kissfft's complex type and run in them directly. An Fft has one plan for
 * one direction, a RealFft one for each.
 */
#include "dsp/fft.h"

#include <algorithm>
#include <cassert>
#include <new>
#include <utility>

#include <kiss_fft.h>
#include <kiss_fftr.h>

// The casts below need both types to be a pair of floats; a kissfft built with double scalars
// stops here.
static_assert(sizeof(kiss_fft_cpx) == sizeof(dsp::fft::Complex), "kissfft complex layout");

namespace dsp::fft {

namespace {
kiss_fft_cpx* cpx(Complex* p) { return reinterpret_cast<kiss_fft_cpx*>(p); }
const kiss_fft_cpx* cpx(const Complex* p) { return reinterpret_cast<const kiss_fft_cpx*>(p); }
}  // namespace

Fft::Fft(std::size_t n, bool inverse) : n_(n), inverse_(inverse), scratch_(n) {
  assert(n >= 1);
  // scratch_ is already allocated, so a throw from it cannot leak a plan.
  cfg_ = kiss_fft_alloc(static_cast<int>(n), inverse ? 1 : 0, nullptr, nullptr);
  if (!cfg_) throw std::bad_alloc();
}

Fft::~Fft() {
  if (cfg_) kiss_fft_free(cfg_);
}

// The source keeps its size but loses its plan: it may only be destroyed or assigned to.
Fft::Fft(Fft&& o) noexcept
    : n_(o.n_), inverse_(o.inverse_), cfg_(std::exchange(o.cfg_, nullptr)), scratch_(std::move(o.scratch_)) {}

Fft& Fft::operator=(Fft&& o) noexcept {
  // Self-assignment would otherwise free the plan and keep the dangling pointer.
  if (this != &o) {
    if (cfg_) kiss_fft_free(cfg_);
    n_ = o.n_;
    inverse_ = o.inverse_;
    cfg_ = std::exchange(o.cfg_, nullptr);
    scratch_ = std::move(o.scratch_);
  }
  return *this;
}

void Fft::transform(std::span<const Complex> in, std::span<Complex> out) {
  assert(in.size() >= n_ && out.size() >= n_);
  auto cfg = static_cast<kiss_fft_cfg>(cfg_);
  // Only equal starts count as in place, so buffers must be identical or disjoint.
  if (in.data() == out.data()) {
    // kissfft allocates for in-place calls; copy into our own buffer instead.
    std::copy_n(in.data(), n_, scratch_.data());
    kiss_fft(cfg, cpx(scratch_.data()), cpx(out.data()));
  } else {
    kiss_fft(cfg, cpx(in.data()), cpx(out.data()));
  }
}

RealFft::RealFft(std::size_t n) : n_(n) {
  assert(n >= 2 && n % 2 == 0);
  fwd_ = kiss_fftr_alloc(static_cast<int>(n), 0, nullptr, nullptr);
  inv_ = kiss_fftr_alloc(static_cast<int>(n), 1, nullptr, nullptr);
  // The destructor does not run when a constructor throws, so whichever plan was made is freed
  // here.
  if (!fwd_ || !inv_) {
    if (fwd_) kiss_fftr_free(fwd_);
    if (inv_) kiss_fftr_free(inv_);
    throw std::bad_alloc();
  }
}

RealFft::~RealFft() {
  if (fwd_) kiss_fftr_free(fwd_);
  if (inv_) kiss_fftr_free(inv_);
}

RealFft::RealFft(RealFft&& o) noexcept
    : n_(o.n_), fwd_(std::exchange(o.fwd_, nullptr)), inv_(std::exchange(o.inv_, nullptr)) {}

RealFft& RealFft::operator=(RealFft&& o) noexcept {
  if (this != &o) {
    if (fwd_) kiss_fftr_free(fwd_);
    if (inv_) kiss_fftr_free(inv_);
    n_ = o.n_;
    fwd_ = std::exchange(o.fwd_, nullptr);
    inv_ = std::exchange(o.inv_, nullptr);
  }
  return *this;
}

void RealFft::forward(std::span<const float> in, std::span<Complex> out) {
  // For n = 8, out needs 5 bins.
  assert(in.size() >= n_ && out.size() >= bins());
  kiss_fftr(static_cast<kiss_fftr_cfg>(fwd_), in.data(), cpx(out.data()));
}

void RealFft::inverse(std::span<const Complex> in, std::span<float> out) {
  assert(in.size() >= bins() && out.size() >= n_);
  kiss_fftri(static_cast<kiss_fftr_cfg>(inv_), cpx(in.data()), out.data());
}

}  // namespace dsp::fft
