/*
 * Installs the process guard first, then runs the classifier inside run_program.
 */
#include "classify/driver.h"
#include "common/fatal.h"
#include "common/process_guard.h"

int main(int argc, char** argv) {
  korvan::install_process_guard();
  return korvan::run_program([&] { return korvan::korvan_classify_main(argc, argv); });
}
