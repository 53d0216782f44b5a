/*
 * Hands the command line to mcp::main, whose result becomes the exit status.
 */
#include "mcp-shim/shim.h"

int main(int argc, char** argv) { return mcp::main(argc, argv); }
