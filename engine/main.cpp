#include <cstdio>

int main() {
  std::puts("zelvo-studio-engine 0.1.0");
  return 0;
}
