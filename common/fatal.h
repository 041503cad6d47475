// Ending the process on an error.
//
// Failures are not returned to callers: the code that detects one writes its
// message and ends the process with a status. Output files that are still
// being written are removed by their own exit hook (see output_file.h).
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace korvan {

// Flushes standard output and ends the process.
[[noreturn]] void exit_process(int status);

// Reports "Out of memory!" through perror and ends the process with status 1.
[[noreturn]] void out_of_memory();

// Makes every failed allocation (operator new, containers) end the process
// through out_of_memory(). The programs call it first thing in main.
void install_out_of_memory_handler();

// A thread that works for another must not end the process, which the
// other threads still use. While a `failure_deferral` lives on a thread, the
// fatal paths that can be met there (out_of_memory() and the example
// reader's) throw `deferred_failure` before writing anything; the thread
// that started the work then redoes the failed part itself, which meets the
// same failure and reports it as usual. It derives from std::bad_alloc so
// that a failed allocation may throw it out of the new-handler.
struct deferred_failure : std::bad_alloc {
  const char* what() const noexcept override { return "deferred failure"; }
};

class failure_deferral {
 public:
  failure_deferral();
  ~failure_deferral();
  failure_deferral(const failure_deferral&) = delete;
  failure_deferral& operator=(const failure_deferral&) = delete;

 private:
  bool outer_;
};

// Throws deferred_failure on a thread that defers its failures; the fatal
// paths call it first.
void throw_if_deferred();

// The one allocation wrapper: an array of `count` elements (at least one),
// left uninitialised for trivial types. Never returns null.
template <class T>
std::unique_ptr<T[]> my_malloc(std::size_t count) {
  try {
    return std::make_unique_for_overwrite<T[]>(count == 0 ? 1 : count);
  } catch (const std::bad_alloc&) {
    out_of_memory();
  }
}

}  // namespace korvan
