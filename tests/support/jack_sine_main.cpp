// The sine player as a program of its own, for tests in which the player
// is killed rather than closed: `zelvo-jack-sine SERVER NAME HZ PEAK`.
// It says "ready" once its client plays, and plays until its standard
// input ends.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "support/jack_sine.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: zelvo-jack-sine SERVER NAME HZ PEAK\n");
    return 2;
  }
  auto sine = testsupport::JackSine::start({.server = argv[1],
                                            .name = argv[2],
                                            .frequency = std::atof(argv[3]),
                                            .amplitude = static_cast<float>(std::atof(argv[4]))});
  if (!sine) {
    std::fprintf(stderr, "no JACK server '%s' to play on\n", argv[1]);
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
