#include <cstdio>

int main() {
  std::printf("bp-docdb-metrics\n");
  return 0;
}
