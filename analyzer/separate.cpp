#include "analyzer/separate.h"

#include "analyzer/separate/runtime.h"

namespace analyzer::separate {

std::vector<std::string> devices() {
  std::vector<std::string> out{"cpu"};
  if (runtime::directml()) out.push_back("directml");
  return out;
}

}  // namespace analyzer::separate
