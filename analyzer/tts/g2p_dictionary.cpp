// The built-in pronunciation dictionary: inflated and indexed once per
// process on first use; a failure is kept, not retried.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <zlib.h>

#include "analyzer/tts/g2p.h"
#include "base/json_clean.h"

namespace analyzer::tts::g2p {

// Made at build time from the pronouncing dictionary.
extern const char kDictionaryStream[];
extern const std::size_t kDictionaryStreamSize;

namespace {

Result<std::string> inflate_raw(std::string_view stream) {
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK)
    return Result<std::string>::fail(fmt::format("The built-in pronunciation dictionary is damaged ({})",
                                                 z.msg ? z.msg : "the decompressor could not start"));
  // Inflate straight into the text, growing it as needed (the dictionary
  // packs about four to one).
  std::string out(std::max<std::size_t>(stream.size() * 4, 1 << 16), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    if (z.total_out == out.size()) out.resize(out.size() * 2);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    rc = inflate(&z, Z_NO_FLUSH);
    // Input used up without the stream's end: nothing more will come.
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) rc = Z_BUF_ERROR;
  }
  out.resize(z.total_out);
  std::string why = rc == Z_STREAM_END ? std::string()
                    : z.msg            ? std::string(z.msg)
                    : rc == Z_BUF_ERROR ? std::string("unexpected end of stream")
                                        : fmt::format("error {}", rc);
  inflateEnd(&z);
  if (rc != Z_STREAM_END)
    return Result<std::string>::fail(fmt::format("The built-in pronunciation dictionary is damaged ({})", why));
  return out;
}

// The process's dictionary, or its failure; filled once.
struct DictCell {
  std::once_flag once;
  std::optional<Result<Dict>> value;
};
DictCell DICT;

// Set by tests; read without a lock once set (tests set it before looking up).
std::atomic<const Result<Dict>*> g_replacement{nullptr};

const Result<Dict>& current() {
  if (const Result<Dict>* r = g_replacement.load(std::memory_order_acquire)) return *r;
  std::call_once(DICT.once, [] { DICT.value = inflate_dict(builtin_dict_stream()); });
  return *DICT.value;
}

std::string_view key_of(std::string_view line) {
  auto sp = line.find(' ');
  return sp == std::string_view::npos ? line : line.substr(0, sp);
}

}  // namespace

std::string_view Dict::line(std::size_t index) const {
  std::size_t start = line_starts[index];
  std::size_t end = index + 1 < line_starts.size() ? line_starts[index + 1] : text.size();
  if (end > start && text[end - 1] == '\n') --end;
  return std::string_view(text).substr(start, end - start);
}

std::optional<std::string_view> Dict::find(std::string_view word) const {
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    std::size_t mid = (lo + hi) / 2;
    std::string_view ln = line(mid);
    std::string_view key = key_of(ln);
    // string_view compares bytes as unsigned, the shorter first on a tie.
    int c = key.compare(word);
    if (c > 0) {
      hi = mid;
    } else if (c < 0) {
      lo = mid + 1;
    } else {
      if (key.size() == ln.size()) return std::nullopt;
      return ln.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

Result<Dict> index_dict(std::string text) {
  if (!dsp::json_clean::valid_utf8(text))
    return Result<Dict>::fail(std::string("The built-in pronunciation dictionary is not UTF-8"));
  Dict d;
  d.line_starts.push_back(0);
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && i + 1 < text.size()) d.line_starts.push_back(static_cast<uint32_t>(i + 1));
  d.text = std::move(text);
  return d;
}

Result<Dict> inflate_dict(std::string_view stream) {
  auto text = inflate_raw(stream);
  if (!text) return Result<Dict>::fail(text.error());
  return index_dict(std::move(*text));
}

std::string_view builtin_dict_stream() { return {kDictionaryStream, kDictionaryStreamSize}; }

Result<Ok> ensure_dict() {
  const Result<Dict>& d = current();
  if (!d) return Result<Ok>::fail(d.error());
  return Ok{};
}

std::optional<std::string_view> cmu(std::string_view word) {
  const Result<Dict>& d = current();
  if (!d) return std::nullopt;
  return d->find(word);
}

void use_dict(std::optional<Result<Dict>> dict) {
  // Kept for the process's life: earlier lookups may still hold views into it.
  auto* kept = new Result<Dict>(dict ? std::move(*dict) : inflate_dict(builtin_dict_stream()));
  g_replacement.store(kept, std::memory_order_release);
}

}  // namespace analyzer::tts::g2p
