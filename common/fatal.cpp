#include "common/fatal.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace korvan {

namespace {
thread_local bool deferring = false;
}  // namespace

failure_deferral::failure_deferral() : outer_(deferring) { deferring = true; }
failure_deferral::~failure_deferral() { deferring = outer_; }

void throw_if_deferred() {
  if (deferring) throw deferred_failure();
}

void exit_process(int status) {
  std::fflush(stdout);
  std::exit(status);
}

void out_of_memory() {
  throw_if_deferred();
  errno = ENOMEM;
  std::perror("Out of memory!\n");
  exit_process(1);
}

void install_out_of_memory_handler() {
  std::set_new_handler([] { out_of_memory(); });
}

}  // namespace korvan
