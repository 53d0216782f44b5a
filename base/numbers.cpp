#include "base/numbers.h"

#include <charconv>
#include <cmath>

namespace dsp {

namespace {

template <class T>
std::string shortest(T v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[400];  // room for the longest fixed form of a double
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace

std::string number_text(double v) { return shortest(v); }
std::string number_text(float v) { return shortest(v); }

}  // namespace dsp
