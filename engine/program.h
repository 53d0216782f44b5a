#pragma once
// What passes from the compiler to the audio thread.

#include <cstdint>
#include <memory>

namespace engine::program {

// A compiled processing graph, immutable once built. The graph compiler
// fills it; an empty program plays silence.
struct Program {};

// One compiled update for the audio thread, stamped with the project version
// it was built from. A batch without a program keeps the running program
// (a failed compile) and only moves the version on.
struct Batch {
  std::uint64_t version = 0;
  std::unique_ptr<Program> program;
};

}  // namespace engine::program
