#include <cstdio>

int main() {
  std::printf("korvan_classify: not built yet\n");
  return 1;
}
