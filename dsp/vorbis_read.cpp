#include "dsp/vorbis_read.h"

#include <ogg/ogg.h>
#include <unistd.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

namespace dsp::vorbis {

bool damaged(int fd) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  std::map<int, long> next_page;  // by stream serial number
  bool bad = false;
  off_t at = 0;
  for (bool more = true; more && !bad;) {
    constexpr long kChunk = 65536;
    char* buf = ogg_sync_buffer(&sync, kChunk);
    ssize_t n;
    do {
      n = buf ? ::pread(fd, buf, kChunk, at) : -1;
    } while (n < 0 && errno == EINTR);
    if (n <= 0) break;
    at += n;
    ogg_sync_wrote(&sync, n);
    ogg_page page;
    for (int r; !bad && (r = ogg_sync_pageout(&sync, &page)) != 0;) {
      // Bytes skipped: a page that fails its checksum, or bytes that are
      // no page at all.
      if (r < 0) {
        bad = true;
        break;
      }
      const int serial = ogg_page_serialno(&page);
      const long number = ogg_page_pageno(&page);
      if (auto it = next_page.find(serial); it != next_page.end() && it->second != number) bad = true;
      next_page[serial] = number + 1;
    }
  }
  ogg_sync_clear(&sync);
  return bad;
}

struct Reader::File {
  int fd = -1;
  OggVorbis_File vf{};
  bool opened = false;

  explicit File(int d) : fd(d) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() {
    if (opened) ov_clear(&vf);
    ::close(fd);
  }

  static std::size_t read(void* ptr, std::size_t size, std::size_t count, void* self) {
    const int fd = static_cast<File*>(self)->fd;
    if (size == 0) return 0;
    auto* p = static_cast<char*>(ptr);
    std::size_t want = size * count, got = 0;
    while (got < want) {
      const ssize_t n = ::read(fd, p + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    return got / size;
  }
  static int seek(void* self, ogg_int64_t offset, int whence) {
    return ::lseek(static_cast<File*>(self)->fd, static_cast<off_t>(offset), whence) < 0 ? -1 : 0;
  }
  static long tell(void* self) { return static_cast<long>(::lseek(static_cast<File*>(self)->fd, 0, SEEK_CUR)); }
};

std::unique_ptr<Reader> Reader::open(int fd) {
  auto file = std::make_unique<File>(fd);
  if (::lseek(fd, 0, SEEK_SET) != 0) return nullptr;
  const ov_callbacks io{&File::read, &File::seek, nullptr, &File::tell};
  if (ov_open_callbacks(file.get(), &file->vf, nullptr, 0, io) != 0) return nullptr;
  file->opened = true;
  if (!ov_seekable(&file->vf) || ov_streams(&file->vf) != 1) return nullptr;
  const vorbis_info* info = ov_info(&file->vf, -1);
  if (!info || info->channels <= 0 || info->rate <= 0) return nullptr;
  std::unique_ptr<Reader> r(new Reader());
  r->channels_ = info->channels;
  r->rate_ = static_cast<std::uint32_t>(info->rate);
  // Granule positions count from the stream's start: its length is the
  // last one. (The library's own length leaves out whatever a damaged
  // first page held.)
  if (const ogg_int64_t total = ov_pcm_total(&file->vf, -1); total >= 0)
    r->total_ = static_cast<std::uint64_t>(total + std::max<ogg_int64_t>(file->vf.pcmlengths[0], 0));
  r->file_ = std::move(file);
  return r;
}

Reader::~Reader() = default;

void Reader::place_held(std::uint64_t gap) {
  const auto ch = static_cast<std::size_t>(channels_);
  if (gap > 0 && !hole_counted_) ++damage_.places;
  hole_counted_ = false;
  ready_.insert(ready_.end(), static_cast<std::size_t>(gap) * ch, 0.0f);
  ready_.insert(ready_.end(), held_.begin(), held_.end());
  placed_ += gap + held_.size() / ch;
  damage_.frames += gap;
  held_.clear();
}

void Reader::fill() {
  const auto ch = static_cast<std::size_t>(channels_);
  while (ready_at_ >= ready_.size() && !ended_) {
    ready_.clear();
    ready_at_ = 0;
    float** pcm = nullptr;
    int link = 0;
    // Long enough for all a packet gives at once, so that what laps across
    // the damage comes in one piece.
    const long n = ov_read_float(&file_->vf, &pcm, 8192, &link);
    if (n == OV_HOLE) {
      // What came before the damage stands where it was decoded.
      if (!anchored_) place_held(0);
      ++damage_.places;
      hole_counted_ = true;
      anchored_ = false;
      mute_next_ = true;
      continue;
    }
    const std::uint64_t expected = placed_ + held_.size() / ch;
    if (n <= 0) {
      if (n < 0) error_ = "the Vorbis stream cannot be decoded past its damage";
      ended_ = true;
      // What came since the damage ends where the stream does.
      if (!anchored_) place_held(total_ && *total_ > expected ? *total_ - expected : 0);
      break;
    }
    const auto frames = static_cast<std::uint64_t>(n);
    // Where these frames go, by the granule position of the page that last
    // told it: ahead of where the audio has got to, what came since that
    // could not be placed goes right before them, after silence for what
    // was lost.
    const ogg_int64_t tell = ov_pcm_tell(&file_->vf);
    if (tell >= n && static_cast<std::uint64_t>(tell - n) > expected) {
      std::uint64_t gap = static_cast<std::uint64_t>(tell - n) - expected;
      // Never past the stream's own length.
      if (total_) gap = std::min(gap, *total_ > expected + frames ? *total_ - expected - frames : 0);
      place_held(gap);
      anchored_ = true;
    }
    std::vector<float>& to = anchored_ ? ready_ : held_;
    const std::size_t from = to.size();
    to.resize(from + static_cast<std::size_t>(frames) * ch);
    if (mute_next_) {
      damage_.frames += frames;
      mute_next_ = false;
    } else {
      for (std::size_t i = 0; i < frames; ++i)
        for (std::size_t c = 0; c < ch; ++c) to[from + i * ch + c] = pcm[c][i];
    }
    if (anchored_) placed_ += frames;
  }
}

std::size_t Reader::read(float* out, std::size_t frames) {
  const auto ch = static_cast<std::size_t>(channels_);
  std::size_t given = 0;
  while (given < frames) {
    if (ready_at_ >= ready_.size()) {
      fill();
      if (ready_at_ >= ready_.size()) break;
    }
    const std::size_t take = std::min((ready_.size() - ready_at_) / ch, frames - given);
    std::memcpy(out + given * ch, ready_.data() + ready_at_, take * ch * sizeof(float));
    ready_at_ += take * ch;
    given += take;
  }
  return given;
}

}  // namespace dsp::vorbis
