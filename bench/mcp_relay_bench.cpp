// Runs the relay's round-trip benchmark (bench/mcp_relay.mjs), which needs
// the MCP SDK client from node_modules and therefore runs under Node.js.
// Arguments: [round trips] (default 5000).

#include <cstdio>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
  std::string source = __FILE__;
  std::string script = source.substr(0, source.find_last_of('/') + 1) + "mcp_relay.mjs";
  std::string relay = std::string(ZELVO_BIN_DIR) + "/zelvo-studio-mcp";
  std::string count = argc > 1 ? argv[1] : "5000";
  char* args[] = {const_cast<char*>("node"), script.data(), relay.data(), count.data(), nullptr};
  execvp("node", args);
  std::perror("bench_mcp_relay: cannot run node (scripts/install-deps installs it)");
  return 1;
}
