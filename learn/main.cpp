#include <cstdio>

int main() {
  std::printf("korvan_learn: not built yet\n");
  return 1;
}
