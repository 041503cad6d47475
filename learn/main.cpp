#include "common/fatal.h"
#include "learn/driver.h"

int main(int argc, char** argv) {
  korvan::install_out_of_memory_handler();
  return korvan::korvan_learn_main(argc, argv);
}
