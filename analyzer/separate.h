#pragma once
// Stem separation: the inference devices offered in "hello".

#include <string>
#include <vector>

namespace analyzer::separate {

// "cpu", then "directml" when the DirectML probe succeeded.
std::vector<std::string> devices();

}  // namespace analyzer::separate
