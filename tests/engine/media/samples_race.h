#pragma once
// Threads that miss on one path at once: each decodes it and every caller
// gets valid audio. Run by the engine tests and, instrumented, by the
// thread-sanitizer program.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "dsp/sample_data.h"
#include "engine/media/samples.h"

namespace samples_race {

// The frames each of `threads` racing callers got (0 for a failure).
inline std::vector<std::size_t> race(const std::filesystem::path& file, std::size_t threads) {
  engine::samples::SampleCache cache;
  std::vector<std::size_t> frames(threads, 0);
  {
    std::vector<std::jthread> pool;
    for (std::size_t i = 0; i < threads; ++i)
      pool.emplace_back([&, i] {
        auto r = i % 2 ? cache.load(file) : cache.get_or_decode(file);
        if (r) frames[i] = (*r)->frames();
        cache.peaks(file, 64);
        cache.lookup(file);
        cache.prune({});
      });
  }
  return frames;
}

}  // namespace samples_race
