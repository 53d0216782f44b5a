#pragma once
// A value or the reason there is none. Failures in the analyzer are values
// that carry a whole user-facing sentence (or a job error); only the job
// boundary catches exceptions.

#include <string>

#include "base/result.h"

namespace analyzer {

struct Ok {};

template <class T, class E = std::string>
using Result = dsp::Result<T, E>;

}  // namespace analyzer
