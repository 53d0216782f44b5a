#pragma once
// Numbers inside user-facing sentences.

#include <string>

namespace dsp {

// The shortest text that reads back as v, in plain decimals (16, 128.5,
// 0.00001; never an exponent); NaN, inf and -inf by name.
std::string number_text(double v);
// The same for a 32-bit value read as itself: 0.7f prints 0.7, not the
// digits of its 64-bit widening.
std::string number_text(float v);

}  // namespace dsp
