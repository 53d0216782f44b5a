#include "dsp/flac_read.h"

#include <FLAC/stream_decoder.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace dsp::flac {

namespace {

FLAC__StreamDecoder* as_decoder(void* d) { return static_cast<FLAC__StreamDecoder*>(d); }

// The fewest bytes a frame takes: a header of six bytes, per channel a
// subframe of one byte and a constant sample, and the two-byte checksum.
std::uint64_t smallest_frame_bytes(int channels, int bits) {
  return 6 + 2 + (static_cast<std::uint64_t>(channels) * (8 + static_cast<std::uint64_t>(bits)) + 7) / 8;
}

}  // namespace

struct Reader::Callbacks {
  static FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                              const FLAC__int32* const buffer[], void* self) {
    auto* r = static_cast<Reader*>(self);
    // A frame handed on earlier in this step was the library's own silence
    // for a gap; the gap is judged by the frame that follows it.
    const auto& h = frame->header;
    r->holding_ = true;
    ++r->writes_;
    r->held_numbered_ = h.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER;
    r->held_number_ = r->held_numbered_ ? h.number.sample_number : 0;
    r->held_shape_ = static_cast<int>(h.channels) == r->channels_ && static_cast<int>(h.bits_per_sample) == r->bits_;
    r->held_.clear();
    if (!r->held_shape_) return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    const std::size_t n = h.blocksize;
    const std::size_t ch = static_cast<std::size_t>(r->channels_);
    r->held_.resize(n * ch);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t c = 0; c < ch; ++c) r->held_[i * ch + c] = buffer[c][i];
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }

  static void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* self) {
    auto* r = static_cast<Reader*>(self);
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& info = m->data.stream_info;
    r->channels_ = static_cast<int>(info.channels);
    r->bits_ = static_cast<int>(info.bits_per_sample);
    r->rate_ = info.sample_rate;
    if (info.max_blocksize >= 16) r->max_block_ = info.max_blocksize;
    if (info.total_samples > 0) r->total_ = info.total_samples;
  }

  static void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* self) {
    // A checksum that fails, lost sync or a damaged header: frames up to
    // the next whole one are lost.
    auto* r = static_cast<Reader*>(self);
    if (r->replaying_) return;  // met and counted on the first pass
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
  r->file_ = file;
  if (FLAC__stream_decoder_init_FILE(d, file, &Callbacks::write, &Callbacks::metadata, &Callbacks::error, r.get()) !=
      FLAC__STREAM_DECODER_INIT_STATUS_OK) {
    std::fclose(file);  // not taken by a decoder that did not start
    return nullptr;
  }
  // From here the decoder closes the file when it is finished.
  if (!FLAC__stream_decoder_process_until_end_of_metadata(d)) return nullptr;
  if (r->channels_ <= 0 || r->bits_ < 4 || r->bits_ > 32) return nullptr;
  if (FLAC__uint64 at = 0; FLAC__stream_decoder_get_decode_position(d, &at)) r->placed_at_byte_ = at;
  return r;
}

Reader::~Reader() {
  if (decoder_) {
    FLAC__stream_decoder_finish(as_decoder(decoder_));
    FLAC__stream_decoder_delete(as_decoder(decoder_));
  }
}

void Reader::place() {
  holding_ = false;
  FLAC__uint64 byte = 0;
  const bool known = FLAC__stream_decoder_get_decode_position(as_decoder(decoder_), &byte);
  if (!held_shape_) {
    // A header that only looked whole, of another shape than the stream.
    if (!damaged_since_frame_) ++damage_.places;
    damaged_since_frame_ = true;
    return;
  }
  const std::size_t ch = static_cast<std::size_t>(channels_);
  std::uint64_t n = held_.size() / ch;
  if (held_numbered_ && held_number_ < placed_) {
    // Already placed: the checksum passed on a header repeated by damage.
    if (!damaged_since_frame_) ++damage_.places;
    damaged_since_frame_ = true;
    return;
  }
  if (held_numbered_ && held_number_ > placed_) {
    // Lost frames stand behind a gap only where damage was met, and only
    // as many as the bytes read since the last frame could have held.
    const std::uint64_t gap = held_number_ - placed_;
    const std::uint64_t smallest = smallest_frame_bytes(channels_, bits_);
    const bool bounded = known && placed_at_byte_ && byte > *placed_at_byte_;
    // The bytes read hold this frame too.
    const std::uint64_t frames_read = bounded ? (byte - *placed_at_byte_) / smallest : 0;
    const std::uint64_t could_hold = frames_read > 1 ? (frames_read - 1) * max_block_ : 0;
    const bool inside = !total_ || (held_number_ <= *total_ && n <= *total_ - held_number_);
    if (damaged_since_frame_ && inside && gap <= could_hold) {
      silence_ += gap;
      placed_ += gap;
      damage_.frames += gap;
    }
  }
  if (total_) n = std::min<std::uint64_t>(n, *total_ - std::min(*total_, placed_));
  pending_.swap(held_);
  pending_.resize(n * ch);
  pending_at_ = 0;
  placed_ += n;
  if (known) placed_at_byte_ = byte;
  damaged_since_frame_ = false;
}

bool Reader::fill() {
  FLAC__StreamDecoder* d = as_decoder(decoder_);
  while (silence_ == 0 && pending_at_ == pending_.size() && !ended_) {
    FLAC__uint64 begin = 0;
    const bool known = FLAC__stream_decoder_get_decode_position(d, &begin);
    writes_ = 0;
    bool stepped = FLAC__stream_decoder_process_single(d);
    // The library's own silence for a gap overwrites the samples of the
    // whole frame after it, which it then hands on as silence too. That
    // step is taken again from its start with the library's memory of the
    // last frame cleared: the frame comes alone and whole, and the gap is
    // judged here.
    if (stepped && writes_ > 1 && known && FLAC__stream_decoder_flush(d) &&
        std::fseek(static_cast<FILE*>(file_), static_cast<long>(begin), SEEK_SET) == 0) {
      replaying_ = true;
      holding_ = false;
      stepped = FLAC__stream_decoder_process_single(d);
      replaying_ = false;
    }
    if (holding_) place();
    const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(d);
    if (state == FLAC__STREAM_DECODER_END_OF_STREAM) {
      ended_ = true;
    } else if (!stepped || state > FLAC__STREAM_DECODER_END_OF_STREAM) {
      ended_ = true;
      error_ = FLAC__StreamDecoderStateString[state];
    }
  }
  return silence_ > 0 || pending_at_ < pending_.size();
}

template <class T, class Convert>
std::size_t Reader::take(T* out, std::size_t frames, Convert convert) {
  const std::size_t ch = static_cast<std::size_t>(channels_);
  std::size_t have = 0;
  while (have < frames && fill()) {
    if (silence_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frames - have, silence_));
      std::fill(out + have * ch, out + (have + n) * ch, T{});
      silence_ -= n;
      have += n;
      continue;
    }
    const std::size_t n = std::min(frames - have, (pending_.size() - pending_at_) / ch);
    for (std::size_t i = 0; i < n * ch; ++i) out[have * ch + i] = convert(pending_[pending_at_ + i]);
    pending_at_ += n * ch;
    have += n;
  }
  return have;
}

std::size_t Reader::read(float* out, std::size_t frames) {
  // A power of two: the division is exact for samples of up to 24 bits.
  const float scale = 1.0f / static_cast<float>(std::uint64_t{1} << (bits_ - 1));
  return take(out, frames, [scale](std::int32_t v) { return static_cast<float>(v) * scale; });
}

std::size_t Reader::read_i16(std::int16_t* out, std::size_t frames) {
  const int bits = bits_;
  return take(out, frames, [bits](std::int32_t v) {
    return static_cast<std::int16_t>(bits >= 16 ? v >> (bits - 16) : v * (1 << (16 - bits)));
  });
}

}  // namespace dsp::flac
