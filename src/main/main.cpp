#include <cstdio>

int main() {
  std::puts("1.1.5");
  return 0;
}
