#pragma once
// The "--gen-factory <dir>" mode: renders the factory library into the
// folder, prints the report table on standard error and a one-line JSON
// summary on standard output.

#include <string>

namespace engine {

// Returns the exit status: 0 success, 1 failure.
int cli_factory(const std::string& dir);

}  // namespace engine
