#include "common/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvan {

void exit_process(int status) {
  std::fflush(stdout);
  std::exit(status);
}

void out_of_memory() {
  errno = ENOMEM;
  std::perror("Out of memory!\n");
  exit_process(1);
}

void install_out_of_memory_handler() {
  std::set_new_handler([] { out_of_memory(); });
}

}  // namespace korvan
