#include "dsp/flac_read.h"

#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dsp::flac {

namespace {

// Where the stream does not give its length, a silent stretch stands in
// for lost frames only up to this many frames; a frame numbered further on
// is placed where the audio has got to.
constexpr std::uint64_t kUnboundedGap = std::uint64_t{1} << 22;

FLAC__StreamDecoder* as_decoder(void* d) { return static_cast<FLAC__StreamDecoder*>(d); }

}  // namespace

struct Reader::Callbacks {
  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* self) {
    auto* r = static_cast<Reader*>(self);
    const bool muted = std::exchange(r->checksum_failed_, false);
    const auto& h = frame->header;
    // A header that only looked whole, of another shape than the stream.
    if (static_cast<int>(h.channels) != r->channels_ || static_cast<int>(h.bits_per_sample) != r->bits_) {
      r->damaged_since_frame_ = true;
      ++r->damage_.places;
      return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }
    std::uint64_t n = h.blocksize;
    if (h.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER) {
      const std::uint64_t at = h.number.sample_number;
      const bool inside = r->total_ ? at + n <= *r->total_ : at - r->placed_ <= kUnboundedGap;
      if (at < r->placed_) {
        // Already placed: the checksum passed on a header repeated by damage.
        r->damaged_since_frame_ = true;
        ++r->damage_.places;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
      }
      if (at > r->placed_ && inside) r->mute(at - r->placed_);
    }
    if (r->total_) n = std::min<std::uint64_t>(n, *r->total_ - std::min(*r->total_, r->placed_));
    const std::size_t ch = static_cast<std::size_t>(r->channels_);
    if (r->pending_at_ == r->pending_.size()) {
      r->pending_.clear();
      r->pending_at_ = 0;
    }
    const std::size_t base = r->pending_.size();
    r->pending_.resize(base + n * ch);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < ch; ++c) r->pending_[base + i * ch + c] = buffer[c][i];
    }
    r->placed_ += n;
    // After damage the library hands on silence of the length of the frames
    // it lost; the first frame that sounds again ends the damaged stretch.
    const bool silent = std::all_of(r->pending_.begin() + static_cast<std::ptrdiff_t>(base), r->pending_.end(),
                                    [](std::int32_t v) { return v == 0; });
    if (muted) {
      ++r->damage_.places;
      r->damage_.frames += n;
    } else if (r->damaged_since_frame_ && silent) {
      r->damage_.frames += n;
    }
    if (!silent) r->damaged_since_frame_ = false;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self) {
    auto* r = static_cast<Reader*>(self);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    r->channels_ = static_cast<int>(m->data.stream_info.channels);
    r->bits_ = static_cast<int>(m->data.stream_info.bits_per_sample);
    if (m->data.stream_info.total_samples > 0) r->total_ = m->data.stream_info.total_samples;
  }

  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* self) {
    auto* r = static_cast<Reader*>(self);
    if (status == FLAC__STREAM_DECODER_ERROR_STATUS_FRAME_CRC_MISMATCH) {
      r->checksum_failed_ = true;  // counted with the frame it mutes
      return;
    }
    // Lost sync or a damaged header: frames up to the next whole one are lost.
    if (!r->damaged_since_frame_) ++r->damage_.places;
    r->damaged_since_frame_ = true;
  }
};

std::unique_ptr<Reader> Reader::open(int fd) {
  FILE* file = ::fdopen(fd, "rb");
  if (!file) {
    ::close(fd);
    return nullptr;
  }
  FLAC__StreamDecoder* d = FLAC__stream_decoder_new();
  if (!d) {
    std::fclose(file);
    return nullptr;
  }
  std::unique_ptr<Reader> r(new Reader);
  r->decoder_ = d;
  if (FLAC__stream_decoder_init_FILE(d, file, &Callbacks::write, &Callbacks::metadata, &Callbacks::error, r.get()) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    std::fclose(file);  // not taken by a decoder that did not start
    return nullptr;
  }
  // From here the decoder closes the file when it is finished.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(d)) return nullptr;
  if (r->channels_ <= 0 || (r->bits_ != 8 && r->bits_ != 16 && r->bits_ != 24)) return nullptr;
  return r;
}

Reader::~Reader() {
  if (decoder_) {
    FLAC__stream_decoder_finish(as_decoder(decoder_));
    FLAC__stream_decoder_delete(as_decoder(decoder_));
  }
}

void Reader::mute(std::uint64_t frames) {
  const std::size_t ch = static_cast<std::size_t>(channels_);
  if (pending_at_ == pending_.size()) {
    pending_.clear();
    pending_at_ = 0;
  }
  pending_.resize(pending_.size() + frames * ch, 0);
  placed_ += frames;
  damage_.frames += frames;
}

bool Reader::fill() {
  FLAC__StreamDecoder* d = as_decoder(decoder_);
  while (pending_at_ == pending_.size() && !ended_) {
    const bool stepped = FLAC__stream_decoder_process_single(d);
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(d);
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
      ended_ = true;
    } else if (!stepped || state > FLAC__STREAM_DECODER_END_OF_STREAM) {
      ended_ = true;
      error_ = FLAC__StreamDecoderStateString[state];
    }
  }
  return pending_at_ < pending_.size();
}

template <class T, class Convert>
std::size_t Reader::take(T* out, std::size_t frames, Convert convert) {
  const std::size_t ch = static_cast<std::size_t>(channels_);
  std::size_t have = 0;
  while (have < frames && fill()) {
    const std::size_t n = std::min(frames - have, (pending_.size() - pending_at_) / ch);
    for (std::size_t i = 0; i < n * ch; ++i) out[have * ch + i] = convert(pending_[pending_at_ + i]);
    pending_at_ += n * ch;
    have += n;
  }
  return have;
}

std::size_t Reader::read(float* out, std::size_t frames) {
  // A power of two: the division is exact for samples of up to 24 bits.
  const float scale = 1.0f / static_cast<float>(1u << (bits_ - 1));
  return take(out, frames, [scale](std::int32_t v) { return static_cast<float>(v) * scale; });
}

std::size_t Reader::read_i16(std::int16_t* out, std::size_t frames) {
  const int bits = bits_;
  return take(out, frames, [bits](std::int32_t v) {
    return static_cast<std::int16_t>(bits >= 16 ? v >> (bits - 16) : v * (1 << (16 - bits)));
  });
}

}  // namespace dsp::flac
