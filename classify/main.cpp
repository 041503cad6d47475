#include "classify/driver.h"
#include "common/fatal.h"

int main(int argc, char** argv) {
  korvan::install_out_of_memory_handler();
  return korvan::korvan_classify_main(argc, argv);
}
