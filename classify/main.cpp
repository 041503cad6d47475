#include "classify/driver.h"
#include "common/fatal.h"
#include "common/process_guard.h"

int main(int argc, char** argv) {
  korvan::install_out_of_memory_handler();
  korvan::install_process_guard();
  return korvan::korvan_classify_main(argc, argv);
}
