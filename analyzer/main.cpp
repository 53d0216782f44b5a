// zelvo-studio-analyzer: the analysis and machine-learning worker. It reads
// one JSON request per line on standard input and answers on standard output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "analyzer/runner.h"

int main() {
  // A reader that went away makes writes fail; it must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  // ONNX Runtime's node dumps print on standard output, which carries the
  // protocol.
  for (const char* name : {"ORT_DEBUG_NODE_IO_DUMP_SHAPE_DATA", "ORT_DEBUG_NODE_IO_DUMP_INPUT_DATA",
                           "ORT_DEBUG_NODE_IO_DUMP_OUTPUT_DATA"}) {
    if (std::getenv(name)) {
      std::fprintf(stderr, "analyzer: ignoring %s (it would write to the protocol stream)\n", name);
      unsetenv(name);
    }
  }

  using namespace analyzer::runner;
  auto shared = std::make_shared<Shared>(stdout_sink(), std::make_shared<Real>());
  Ending ending = serve(shared, fd_lines(STDIN_FILENO));
  if (ending == Ending::EndOfInput) std::fputs("analyzer: stdin closed; exiting\n", stderr);
  end_process(0);
}
