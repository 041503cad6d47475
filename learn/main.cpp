#include "common/fatal.h"
#include "common/process_guard.h"
#include "learn/driver.h"

int main(int argc, char** argv) {
  korvan::install_out_of_memory_handler();
  korvan::install_process_guard();
  return korvan::korvan_learn_main(argc, argv);
}
