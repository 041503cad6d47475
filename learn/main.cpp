#include "common/fatal.h"
#include "common/process_guard.h"
#include "learn/driver.h"

int main(int argc, char** argv) {
  korvan::install_process_guard();
  return korvan::run_program([&] { return korvan::korvan_learn_main(argc, argv); });
}
