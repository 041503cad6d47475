#include "common/fatal.h"

#include <cerrno>
#include <cstdarg>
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
  throw_if_deferred();
  std::fflush(stdout);
  std::exit(status);
}

void fail(int status, const char* format, ...) {
  throw_if_deferred();
  std::va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  exit_process(status);
}

void print_perror(const char* text, int error) {
  errno = error;
  std::perror(text);
}

void fail_perror(const char* text, int error) {
  throw_if_deferred();
  print_perror(text, error);
  exit_process(1);
}

void out_of_memory() { fail_perror("Out of memory!\n", ENOMEM); }

void install_out_of_memory_handler() {
  std::set_new_handler([] { out_of_memory(); });
}

}  // namespace korvan
